#!/usr/bin/env bash
# The time-stamped signature: a program signed through sign.cmake with
# TIMESTAMP_URL asks the RFC 3161 server there (tsa_server.py, on 127.0.0.1,
# with a throwaway TSA and CA made here) and carries its time stamp, which
# verifies against that CA and keeps the signature valid once the signing
# certificate has expired. The same program signed without one, or not
# signed, does not pass those checks; with the server gone signing fails.
# Usage: timestamp.sh CMAKE SIGN_CMAKE OSSLSIGNCODE PKCS12 PASSWORD_FILE CERT PROGRAM
set -uo pipefail
cmake=$1 sign_cmake=$2 osslsigncode=$3 pkcs12=$4 password_file=$5 cert=$6 program=$7
here=$(cd "$(dirname "$0")" && pwd)
[[ -f "$program" ]] || { echo "FAIL: no program $program"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# The time stamp comes from 127.0.0.1, never through a proxy.
unset http_proxy HTTP_PROXY
work=$(mktemp -d /tmp/velnor-timestamp.XXXXXX)
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The TSA: its own CA, and a certificate for time stamping alone.
tsa=$work/tsa
mkdir -m 700 "$tsa"
(
  umask 077
  cd "$tsa" || exit 1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=Velnor test TSA CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" &&
    openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj "/CN=Velnor test TSA" &&
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=critical,timeStamping" >tsa.ext &&
    openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile tsa.ext -out tsa.pem &&
    echo 01 >serial &&
    cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = velnor_test
[ velnor_test ]
serial = $tsa/serial
certs = $tsa/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
) 2>"$work/openssl.log" || { cat "$work/openssl.log"; echo "FAIL: the TSA could not be made"; exit 1; }

python3 "$here/tsa_server.py" "$tsa/tsa.cnf" "$tsa/tsa.pem" "$tsa/tsa.key" "$work/port" \
  "$work/requests.log" 2>"$work/server.log" &
server=$!
while [[ ! -s "$work/port" ]] && kill -0 "$server" 2>/dev/null; do sleep 0.1; done
[[ -s "$work/port" ]] || { cat "$work/server.log"; echo "FAIL: the TSA did not start"; exit 1; }
url=http://127.0.0.1:$(cat "$work/port")

# sign FILE [URL]: sign.cmake's script mode, as the build runs it.
sign() {
  "$cmake" -DOSSLSIGNCODE="$osslsigncode" -DPKCS12="$pkcs12" -DPASSWORD_FILE="$password_file" \
    ${2:+-DTIMESTAMP_URL="$2"} -DFILE="$1" -P "$sign_cmake" >"$work/sign.log" 2>&1
}
# verify FILE [osslsigncode verify options]: its output in $work/verify.log.
verify() {
  local file=$1
  shift
  "$osslsigncode" verify -CAfile "$cert" "$@" -in "$file" >"$work/verify.log" 2>&1
}
# stamped: the last verify passed, with a time stamp of this TSA that
# verifies. osslsigncode succeeds with a stamp it cannot verify, or none,
# so only its lines tell.
stamped() {
  grep -qx 'Signature verification: ok' "$work/verify.log" &&
    grep -qx 'Timestamp Server Signature verification: ok' "$work/verify.log" &&
    grep -qP '^\t+Subject: /CN=Velnor test TSA$' "$work/verify.log"
}
# A day after the signing certificate has expired.
expired=$(($(date -d "$(openssl x509 -enddate -noout -in "$cert" | cut -d= -f2)" +%s) + 86400))

cp "$program" "$work/stamped.exe"
if sign "$work/stamped.exe" "$url"; then
  pass "signed with a time stamp"
else
  fail "signing with a time stamp failed: $(cat "$work/sign.log")"
fi
# The server logs a request before it answers it, so it is there by now.
grep -qx 'POST / application/timestamp-query 200' "$work/requests.log" 2>/dev/null &&
  pass "the TSA answered a time-stamp query" ||
  fail "no time-stamp query answered: $(cat "$work/requests.log" "$work/server.log" 2>&1)"
if verify "$work/stamped.exe" -TSA-CAfile "$tsa/ca.pem" && stamped; then
  pass "signature and time stamp verify"
else
  fail "signature or time stamp does not verify: $(grep -i -e verification -e timestamp -e error "$work/verify.log")"
fi
verify "$work/stamped.exe" -TSA-CAfile "$tsa/ca.pem" -time "$expired" && stamped &&
  pass "the time-stamped signature holds after the certificate expired" ||
  fail "the time-stamped signature fails after the certificate expired: $(grep -i -e verification -e error "$work/verify.log")"
verify "$work/stamped.exe" && stamped &&
  fail "a time stamp of a TSA not trusted verifies" ||
  pass "a time stamp of a TSA not trusted does not verify"

# The same program signed without a time stamp: signed, but no stamp, and
# not valid once the certificate has expired.
cp "$program" "$work/plain.exe"
sign "$work/plain.exe" || fail "signing without a time stamp failed: $(cat "$work/sign.log")"
if verify "$work/plain.exe" -TSA-CAfile "$tsa/ca.pem"; then
  grep -qx 'Timestamp is not available' "$work/verify.log" && ! stamped &&
    pass "signed without a time stamp: none found" ||
    fail "signed without a time stamp, yet: $(grep -i timestamp "$work/verify.log")"
else
  fail "signed without a time stamp: does not verify: $(tail -5 "$work/verify.log")"
fi
verify "$work/plain.exe" -TSA-CAfile "$tsa/ca.pem" -time "$expired" &&
  fail "a signature without a time stamp holds after the certificate expired" ||
  pass "a signature without a time stamp fails after the certificate expired"

# The program as built, not signed.
verify "$program" && fail "an unsigned program verifies" || pass "an unsigned program does not verify"

# With the server gone the signing fails and leaves the file as it was:
# a build given a TSA never ships a signature without a stamp.
kill "$server" && wait "$server" 2>/dev/null
server=""
cp "$program" "$work/unreachable.exe"
if sign "$work/unreachable.exe" "$url"; then
  fail "signing succeeded with the TSA gone"
else
  cmp -s "$program" "$work/unreachable.exe" && pass "with the TSA gone signing fails, file unchanged" ||
    fail "with the TSA gone the file was changed"
fi

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
