#!/usr/bin/env bash
# A throwaway code-signing certificate for the Windows lane, made once in
# DIR: cert.pem (self-signed, code signing only), sign.p12 (certificate and
# key) and password (its random password, readable by this user alone).
# Usage: make_signing_key.sh DIR
set -euo pipefail
dir=$1
[[ -f "$dir/sign.p12" && -f "$dir/password" && -f "$dir/cert.pem" ]] && exit 0
mkdir -p "$dir"
(
  umask 077
  openssl rand -hex 24 >"$dir/password"
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 3650 \
    -subj "/CN=Velnor test signing" -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" 2>/dev/null
  openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/cert.pem" -out "$dir/sign.p12" \
    -passout "file:$dir/password"
  rm -f "$dir/key.pem"
)
