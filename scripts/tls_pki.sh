#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a throwaway PKI in DIR for the tests, the demo and the benchmarks: a CA
# and the node and client certificates it signs, another CA, and the faulty
# certificates the refusal tests need, and a CRL revoking one. Keys are
# unencrypted except client_pw.key and client_pw_legacy.key, the same key in the
# old PEM encryption (password "tlspass").
# Usage: scripts/tls_pki.sh DIR HOST      HOST: the short host name in node names
set -euo pipefail
dir=$1 host=$2
mkdir -p "$dir"
cd "$dir"
export OPENSSL_CONF=/dev/null
san="DNS:$host,DNS:localhost,DNS:ip6-localhost,IP:127.0.0.1,IP:::1"

ca() {  # ca NAME
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 30 \
    -subj "/CN=$1" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign \
    2>/dev/null
}
# cert NAME CA SAN [DAYS]: a leaf certificate for both TLS roles.
cert() {
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\nbasicConstraints=CA:FALSE\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days "${4:-30}" -extfile "$1.ext" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca
ca other_ca
cert node ca "$san"
cert client ca "$san"
cert other_client other_ca "$san"
cert wrong_host ca "DNS:wrong.example"
openssl pkey -in client.key -out client_pw.key -aes256 -passout pass:tlspass
openssl pkey -in client.key -out client_pw_legacy.key -traditional -aes256 -passout pass:tlspass

# Expired a day ago: 'openssl ca' is the tool that takes validity dates.
mkdir -p ca_db
: >ca_db/index.txt
echo 01 >ca_db/serial
cat >ca_db/ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $dir/ca_db/index.txt
serial = $dir/ca_db/serial
new_certs_dir = $dir/ca_db
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[ext]
subjectAltName = $san
extendedKeyUsage = serverAuth,clientAuth
basicConstraints = CA:FALSE
CNF
openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=expired" 2>/dev/null
openssl ca -batch -config ca_db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate "$(date -u -d yesterday +%Y%m%d%H%M%SZ)" -extensions ext \
  -notext 2>/dev/null
rm -f expired.csr

# A node certificate of the CA that its CRL revokes; the CRL where OTP's
# ssl_crl_hash_dir looks (crl/HASH.r0, HASH the CA name's), and a directory
# without any CRL.
cert revoked ca "$san"
mkdir -p crl crl_empty
openssl ca -config ca_db/ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -config ca_db/ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crldays 30 \
  -out "crl/$(openssl x509 -hash -noout -in ca.pem).r0" 2>/dev/null
