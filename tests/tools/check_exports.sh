#!/usr/bin/env bash
# Checks the library's dynamic symbol table with readelf: the functions hosts call by plain name
# are exported under those names, and nothing of the platform layer is exported.
set -u
lib=$1
symbols=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" {print $5, $6, $8}')
passed=0
failed=0
for name in ruOpenKey ruGetValue ruGetIntValue ruSetValue ruSetIntValue ruSetDataValue \
            ruGetKeyName ruGetValueInfo CompareStringsNoCase CompareStringsNoCaseLen \
            patch_crc32 patch_adler32 md5_init md5_append md5_finish md5_test GetFileCRC CompressFile UnCompressFile UnCompressData \
            SplitFile CreateVolumeFile pConfDB ORVANTA_MESSAGE; do
  if grep -qE "^GLOBAL DEFAULT ${name}\$" <<<"$symbols"; then
    passed=$((passed + 1))
  else
    echo "not exported under its plain name: $name"
    failed=$((failed + 1))
  fi
done
if grep -q "_ZN7custrel8platform" <<<"$symbols"; then
  echo "platform-layer symbols are exported:"
  grep "_ZN7custrel8platform" <<<"$symbols" | head -5
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
