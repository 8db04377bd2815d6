#!/bin/sh
# Makes the Windows package from the build's outputs: lumora.sys signed with the test certificate and
# checksummed, lumora.inf, lumora.exe and the public test certificate, and nothing else.
#   windows-package.sh SYS INF EXE SIGNING_DIR PACKAGE_DIR
set -eu
[ $# -eq 5 ] || { echo "usage: windows-package.sh SYS INF EXE SIGNING_DIR PACKAGE_DIR" >&2; exit 2; }
sys=$1 inf=$2 exe=$3 signing=$4 package=$5
key="$signing/lumora-test.key"
cert="$signing/lumora-test.pem"

# Made once per build tree, so a test machine that trusts the certificate goes on trusting rebuilt
# images. The key stays here, under build/.
if [ ! -f "$key" ] || [ ! -f "$cert" ]; then
    mkdir -p "$signing"
    (umask 077 && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$key")
    openssl req -new -x509 -key "$key" -sha256 -days 730 \
        -subj "/CN=Lumora test signing (not for release)" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
        -out "$cert"
fi

rm -rf "$package"
mkdir -p "$package"
osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "Lumora 58T camera driver" \
    -in "$sys" -out "$package/lumora.sys" >/dev/null
# The signature leaves the checksum out of what it signs, so writing it afterwards keeps the signature good.
python3 "$(dirname "$0")/pe_checksum.py" write "$package/lumora.sys"
cp "$inf" "$exe" "$package/"
openssl x509 -in "$cert" -outform DER -out "$package/lumora-test.cer"
