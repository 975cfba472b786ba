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

CUSTREL_BUILD_PACKAGES=(cmake g++ make zlib1g-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev pkgconf libdeflate-dev libisal-dev libmariadb-dev)
CUSTREL_TEST_PACKAGES=(python3 util-linux python3-cryptography openssl gnupg1 gnupg pkgconf unzip zip libarchive-tools libc-bin locales attr sharutils binutils-mingw-w64 xdelta3 pigz libwin-hivex-perl mariadb-server mariadb-client curl tzdata python3-aiosmtpd libxml2-utils python3-pyftpdlib python3-openssl vsftpd)
# The formatter is pinned: Debian 12's clang-format 14 (scripts/check_format).
CUSTREL_FORMAT_PACKAGES=(clang-format-14)
CUSTREL_DEMO_PACKAGES=(mariadb-server mariadb-client python3)
