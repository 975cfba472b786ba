# Installs the Debian packages that building and testing need, when they are missing.
# Sourced by the project's scripts.
custrel_need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# Installs a pinned npm package into the scripts' cache folder (CUSTREL_NPM_DIR, by default
# ~/.cache/custrel/npm, one folder per name and version) unless it is there; prints that folder.
# Node.js and npm are the machine's, or Debian's where the machine has none.
custrel_need_npm() {
  local name=$1 version=$2
  local dir="${CUSTREL_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/custrel/npm}/$name-$version"
  if [ ! -x "$dir/node_modules/.bin/$name" ]; then
    command -v npm >/dev/null || custrel_need_packages nodejs npm >&2
    mkdir -p "$dir"
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error "$name@$version" >&2) || return 1
  fi
  echo "$dir"
}

CUSTREL_BUILD_PACKAGES=(cmake g++ make zlib1g-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev pkgconf libdeflate-dev libisal-dev libmariadb-dev)
# The log-on check of scheduled tasks goes through PAM.
CUSTREL_BUILD_PACKAGES+=(libpam0g-dev)
CUSTREL_TEST_PACKAGES=(python3 util-linux python3-cryptography openssl gnupg1 gnupg pkgconf unzip zip libarchive-tools libc-bin locales attr sharutils binutils-mingw-w64 xdelta3 pigz libwin-hivex-perl mariadb-server mariadb-client curl tzdata python3-aiosmtpd libxml2-utils s3cmd)
# The ISO-9660 images' readers and reference writers: isoinfo and genisoimage, xorriso with osirrox, 7z.
CUSTREL_TEST_PACKAGES+=(genisoimage xorriso p7zip-full)
# systemd-analyze judges the scheduled tasks' units; pam_wrapper stands in for the log-on check.
CUSTREL_TEST_PACKAGES+=(systemd libpam-wrapper)
# The FAT images' judges: fsck.fat and mtools.
CUSTREL_TEST_PACKAGES+=(dosfstools mtools)
# The FTP client's peers: pyftpdlib (with python's OpenSSL for its TLS) and vsftpd.
CUSTREL_TEST_PACKAGES+=(python3-pyftpdlib python3-openssl vsftpd)
# The message files' judges: msgconvert (Email::Outlook::Message) and python3-olefile.
CUSTREL_TEST_PACKAGES+=(libemail-outlook-message-perl python3-olefile)
# The autostart entry's judges: desktop-file-validate, and gio launch, which starts it.
CUSTREL_TEST_PACKAGES+=(desktop-file-utils libglib2.0-bin)
# The agentless benchmark's reference: a file sent over plain TCP.
CUSTREL_TEST_PACKAGES+=(socat)
# The SCSI transport's iSCSI backend; its tests' target (tgt) and INQUIRY cross-check (iscsi-inq).
CUSTREL_BUILD_PACKAGES+=(libiscsi-dev)
CUSTREL_TEST_PACKAGES+=(tgt libiscsi-bin)
# The formatter is pinned: Debian 12's clang-format 14 (scripts/check_format).
CUSTREL_FORMAT_PACKAGES=(clang-format-14)
CUSTREL_DEMO_PACKAGES=(mariadb-server mariadb-client python3)
# The one-host Ceph cluster and RADOS gateway of scripts/ceph-s3 (not run by scripts/test).
CUSTREL_CEPH_PACKAGES=(ceph-mon ceph-mgr ceph-osd radosgw ceph-common uuid-runtime iproute2)
