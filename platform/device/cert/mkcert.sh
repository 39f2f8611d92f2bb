#!/bin/sh
# mkcert.sh DIR: creates the device's own CA in DIR (ca.key, ca.crt) and a client
# certificate signed by it (client.key, client.crt) that the syslog client presents to
# servers asking for one. Existing keys are kept, never replaced; nothing is written
# outside DIR. Exits 0 only when DIR/ca.crt exists and verifies as a CA.
#
# Keys: EC P-256, mode 0600. Validity: the CA 3650 days (ten years), the client
# certificate 825 days. CA extensions: basicConstraints=critical,CA:TRUE and
# keyUsage=critical,keyCertSign,cRLSign; client: CA:FALSE, digitalSignature, clientAuth.
set -eu
umask 077

fail() {
  echo "mkcert.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || { echo "usage: mkcert.sh DIR" >&2; exit 2; }
dir=$1
[ -d "$dir" ] || fail "not a directory: $dir"

# The device's openssl lies under the same root as this script:
# <root>/usr/vexo/syslog/scripts/cert/mkcert.sh -> <root>/usr/vexo/bin/openssl.
here=$(cd -P -- "$(dirname -- "$0")" && pwd)
openssl=$here/../../../bin/openssl
[ -x "$openssl" ] || fail "no openssl at $openssl"

ca_key=$dir/ca.key
ca_crt=$dir/ca.crt
client_key=$dir/client.key
client_crt=$dir/client.crt

work=$(mktemp -d "$dir/.mkcert.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM

# Our own configuration, so that neither the system's openssl.cnf nor a random-seed file
# outside DIR is read or written.
conf=$work/openssl.cnf
cat > "$conf" <<'CONF'
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ client_ext ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
CONF
OPENSSL_CONF=$conf
export OPENSSL_CONF
unset RANDFILE 2>/dev/null || true

# A new key at $1, unless one is there: made aside, then linked into place, which fails
# rather than replace a key that appeared meanwhile.
make_key() {
  [ -e "$1" ] && return 0
  tmp=$work/key.pem
  rm -f -- "$tmp"
  "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp" 2>/dev/null ||
    fail "cannot create a key for $1"
  chmod 600 "$tmp"
  ln -- "$tmp" "$1" || fail "key appeared meanwhile: $1"
}

# Installs the new certificate $1 as $2, readable by everyone. A CA certificate that
# appeared meanwhile (another run) is kept: callers may have been handed it already.
install_cert() {
  chmod 644 "$1"
  ln -- "$1" "$2" 2>/dev/null || [ -e "$2" ] || fail "cannot install $2"
  rm -f -- "$1"
}

# Replaces $2 with the new certificate $1 (a client certificate that no longer verifies).
replace_cert() {
  chmod 644 "$1"
  mv -f -- "$1" "$2"
}

# Verifies against DIR's CA only, never the system's trust store.
verify() {
  "$openssl" verify -no-CApath -no-CAstore -CAfile "$ca_crt" "$@" >/dev/null 2>&1
}

tag=$("$openssl" rand -hex 4)

make_key "$ca_key"
if [ ! -e "$ca_crt" ]; then
  "$openssl" req -new -x509 -sha256 -days 3650 -key "$ca_key" -extensions ca_ext \
    -subj "/O=VEXO/CN=VEXO syslog device CA $tag" -out "$work/ca.crt" 2>/dev/null ||
    fail "cannot create $ca_crt"
  install_cert "$work/ca.crt" "$ca_crt"
fi
verify "$ca_crt" || fail "$ca_crt does not verify"

make_key "$client_key"
if [ ! -e "$client_crt" ] ||
   ! verify -purpose sslclient "$client_crt"; then
  "$openssl" req -new -sha256 -key "$client_key" -subj "/O=VEXO/CN=VEXO syslog client $tag" \
    -out "$work/client.csr" 2>/dev/null || fail "cannot create a request for $client_crt"
  "$openssl" x509 -req -sha256 -days 825 -in "$work/client.csr" -CA "$ca_crt" -CAkey "$ca_key" \
    -set_serial "0x$("$openssl" rand -hex 16)" -extfile "$conf" -extensions client_ext \
    -out "$work/client.crt" 2>/dev/null || fail "cannot create $client_crt"
  replace_cert "$work/client.crt" "$client_crt"
fi
verify -purpose sslclient "$client_crt" ||
  fail "$client_crt does not verify against $ca_crt"
exit 0
