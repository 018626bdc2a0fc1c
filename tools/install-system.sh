#!/usr/bin/env bash
# Installs the system libraries torvinex links against: libxxhash (the
# checksum of index files). On Debian and Ubuntu, as root, a missing header
# is installed with apt-get; elsewhere a missing one is reported.
set -euo pipefail
if [ -f /usr/include/xxhash.h ] || [ -f /usr/local/include/xxhash.h ]; then
  exit 0
fi
if command -v apt-get > /dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  echo "Installing from Debian: libxxhash-dev"
  apt-get update -qq > /dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxxhash-dev > /dev/null
else
  echo "torvinex needs libxxhash and its header (Debian, Ubuntu: apt-get install libxxhash-dev;" >&2
  echo "Fedora: dnf install xxhash-devel; Homebrew: brew install xxhash)" >&2
  exit 1
fi
