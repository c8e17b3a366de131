#!/usr/bin/env bash
# Makes the test certificates of the dev services in DIR for the API host HOST:
#   ca.pem ca.key                  test CA that the node trusts for servers (bundle.pem holds it)
#   server.pem server.key          server certificate for HOST (and 127.0.0.1), signed by ca
#   wronghost.pem wronghost.key    server certificate for wrong.example, signed by ca
#   untrusted-ca.pem               a CA nobody trusts; untrusted.pem/.key: HOST signed by it
#   puppet-ca.pem                  the CA that signs node certificates (servers verify clients by it)
#   puppet-int.pem                 an intermediate CA under puppet-ca
#   node.pem node.key              node certificate, CN web01.c1234, RSA key in PKCS #8
#   node-pkcs1.key                 the same key in PKCS #1
#   node-encrypted.key             the same key, encrypted (password "secret")
#   node-ec.pem node-ec.key        node certificate, CN web02.c1234, EC key in SEC 1 form
#   node-int.pem node-int.key      node certificate, CN web03.c1234, signed by puppet-int; the
#                                  .pem holds the node certificate followed by puppet-int
#   node-int-reversed.pem          the same two certificates, intermediate first
#   other.key                      an RSA key that matches no certificate
#   multi-cn.pem                   subject with CN first.c1, O, CN last.c2
#   no-cn.pem                      subject without a common name
set -euo pipefail

dir=${1:?usage: make_certs.sh DIR HOST}
host=${2:?usage: make_certs.sh DIR HOST}
mkdir -p "$dir"
cd "$dir"

ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# ca NAME SUBJECT [ISSUER]: a CA certificate, self-signed or signed by ISSUER.
ca() {
  local name=$1 subject=$2 issuer=${3:-}
  ec "$name.key"
  if [ -z "$issuer" ]; then
    openssl req -x509 -new -key "$name.key" -subj "$subject" -days 3650 -sha256 \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$name.pem"
  else
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr"
    printf '%s\n' "basicConstraints=critical,CA:TRUE" "keyUsage=critical,keyCertSign,cRLSign" \
      "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
      -days 3650 -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  fi
}

# leaf NAME KEYFILE SUBJECT ISSUER EXTENSIONS...: a certificate for an existing key.
leaf() {
  local name=$1 key=$2 subject=$3 issuer=$4
  shift 4
  openssl req -new -key "$key" -subj "$subject" -out "$name.csr"
  printf '%s\n' "basicConstraints=CA:FALSE" "authorityKeyIdentifier=keyid" "$@" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
    -days 825 -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}

server() { ec "$1.key"; leaf "$1" "$1.key" "/CN=$2" "$3" "extendedKeyUsage=serverAuth" \
  "subjectAltName=DNS:$2,IP:127.0.0.1"; }
client() { leaf "$1" "$2" "$3" "$4" "extendedKeyUsage=clientAuth"; }

ca ca "/O=Tavrin Test/CN=Tavrin Test CA"
ca untrusted-ca "/O=Nobody/CN=Untrusted Test CA"
ca puppet-ca "/CN=Puppet CA: puppet.test"
ca puppet-int "/CN=Puppet Intermediate CA" puppet-ca

server server "$host" ca
server wronghost wrong.example ca
server untrusted "$host" untrusted-ca
cp ca.pem bundle.pem

rsa node.key
openssl pkey -in node.key -traditional -out node-pkcs1.key 2>/dev/null ||
  openssl rsa -in node.key -traditional -out node-pkcs1.key 2>/dev/null
openssl pkey -in node.key -aes256 -passout pass:secret -out node-encrypted.key
client node node.key "/CN=web01.c1234" puppet-ca

openssl ecparam -name prime256v1 -genkey -noout -out node-ec.key
client node-ec node-ec.key "/CN=web02.c1234" puppet-ca

ec node-int.key
client node-int-leaf node-int.key "/CN=web03.c1234" puppet-int
cat node-int-leaf.pem puppet-int.pem >node-int.pem
cat puppet-int.pem node-int-leaf.pem >node-int-reversed.pem

rsa other.key
ec misc.key
client multi-cn misc.key "/CN=first.c1/O=Example/CN=last.c2" puppet-ca
client no-cn misc.key "/O=Example/OU=Nodes" puppet-ca

rm -f ./*.csr ./*.ext ./*.srl
