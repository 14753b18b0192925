#!/bin/sh
# The README's "Signing for Windows", step by step, with kxa.exe and the
# runner under Wine and a code-signing certificate made here:
#   signing-for-windows.sh RUNNER KXA KEY BLOB GAME TEMPLATE_DIR [NATIVE_BUILD]
# RUNNER is Forerun.exe built with the public key BLOB, whose private half is
# KEY (step 1, done by the build). GAME is a Windows program that exits 0, the
# install's "DADAZARE.EXE" that the runner starts. TEMPLATE_DIR holds the
# build's template Wine prefix (cmake/wine-run makes it). With NATIVE_BUILD
# (a native build tree with the same key), the native kxa and runner take part
# too: keys made by either kxa sign with the other, and both runners accept
# what either kxa signed.
set -u
runner=$1 kxa=$2 key=$3 blob=$4 game=$5 template_dir=$6 native=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
for tool in osslsigncode openssl wine; do
    command -v $tool >/dev/null 2>&1 || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/signing-for-windows.XXXXXX")
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX="$work/wine"
trap 'wineserver -k >/dev/null 2>&1; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
step() { echo "== $*"; }

# One prefix for the whole flow, so that the registry value set here is the
# runner's. The build's template is made by wine-run on its first use.
[ -f "$template_dir/.wine-template/.ready" ] || QUARRY_WINE_TEMPLATE_DIR="$template_dir" \
    sh "$here/../../cmake/wine-run" "$kxa" help >/dev/null 2>&1
cp -a "$template_dir/.wine-template/." "$WINEPREFIX/"
kxa() { wine "$kxa" "$@"; }
winpath() { echo "Z:$1" | tr / '\\'; }

cd "$work"
cp "$key" studio.pem
cp "$blob" studio.blob
# An install of version 1.0 in a fresh directory; its path is the registry
# value the runner reads.
new_install() {
    inst="$work/$1/Lanthorn 2"
    mkdir -p "$inst"
    printf 'Lanthorn 2, version 1.0\r\n' >"$inst/readme.txt"
    cp "$game" "$inst/DADAZARE.EXE"
    wine reg add 'HKCU\Software\Corvane Entertainment\Lanthorn II KWE' /v InstallPath /d "$(winpath "$inst")" /f \
        >/dev/null 2>&1
}
# Runs a patched runner under Wine: it must patch the install and succeed.
applies() {
    (unset DISPLAY WAYLAND_DISPLAY; wine "$1" </dev/null)
    code=$?
    [ "$code" -eq 0 ] || { tr -d '\r' <"$(dirname "$1")/forerun.log"; fail "$1 exited with $code"; }
    cmp -s "$inst/readme.txt" "$work/patch/readme.txt" || fail "$1 did not patch the install"
}
mkdir -p patch
printf 'Extract readme.txt\r\n' > patch/forerun.lst
printf 'Lanthorn 2, version 1.1\r\n' > patch/readme.txt

step "2. the patch, appended to the runner and signed with the studio's key"
(cd patch && wine "$kxa" create ../patch-1.1.exe forerun.lst readme.txt --host "$runner" --sign ../studio.pem) ||
    fail "kxa create --host --sign"
kxa verify patch-1.1.exe --key studio.blob || fail "the signed patch does not verify"

step "3. Authenticode, last, with a code-signing certificate made here"
openssl req -x509 -newkey rsa:2048 -nodes -keyout code.key -out code.crt -days 2 -subj "/CN=Corvane test code signing" \
    -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1 || fail "openssl req"
osslsigncode sign -certs code.crt -key code.key -n "Lanthorn 2 patch 1.1" -in patch-1.1.exe -out patch-1.1-signed.exe \
    >/dev/null || fail "osslsigncode sign"
mv patch-1.1-signed.exe patch-1.1.exe
osslsigncode verify -CAfile code.crt patch-1.1.exe >verify.out 2>&1 || { cat verify.out; fail "osslsigncode verify"; }
kxa verify patch-1.1.exe --key studio.blob || fail "kxa verify after Authenticode"
kxa test patch-1.1.exe --key studio.blob >/dev/null || fail "kxa test after Authenticode"
kxa info patch-1.1.exe >info.out 2>&1
grep -q "^authenticode .*lies inside the range the signature covers" info.out ||
    { cat info.out; fail "kxa info does not say that the Authenticode signature covers the archive"; }
kxa verify patch-1.1.exe | grep -q "Authenticode: a certificate table" || fail "kxa verify does not name the signature"

step "the signed patch applies under Wine"
new_install signed
applies "$work/patch-1.1.exe"

step "4. never touch the file afterwards: kxa refuses, and a changed file fails Authenticode"
mkdir -p game-1.0 game-1.1
cp patch/readme.txt game-1.1/
for command in "create again.exe patch/forerun.lst --host patch-1.1.exe" "sign patch-1.1.exe --key studio.pem" \
    "diff game-1.0 game-1.1 --host patch-1.1.exe -o again.exe --execute readme.txt"; do
    # shellcheck disable=SC2086
    kxa $command >refusal.out 2>&1 && fail "kxa $command changed a signed file"
    grep -q "strip-authenticode" refusal.out || { cat refusal.out; fail "kxa $command did not say what to do"; }
done
osslsigncode verify -CAfile code.crt patch-1.1.exe >/dev/null 2>&1 || fail "the refusals changed the signed file"
cp patch-1.1.exe changed.exe
size=$(wc -c <changed.exe)
printf 'X' | dd of=changed.exe bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
osslsigncode verify -CAfile code.crt changed.exe >/dev/null 2>&1 && fail "osslsigncode verify passed a changed file"

step "a host with its signature removed can be used again"
# Removing the signature and signing the archive again with the same key
# (RSA PKCS #1 v1.5 signatures are deterministic) gives what osslsigncode makes
# when it removes the signature: the same bytes, the PE checksum with them.
osslsigncode remove-signature -in patch-1.1.exe -out removed.exe >/dev/null || fail "osslsigncode remove-signature"
cp patch-1.1.exe resigned.exe
kxa sign resigned.exe --strip-authenticode --key studio.pem || fail "kxa sign --strip-authenticode"
cmp -s removed.exe resigned.exe || fail "kxa's removal differs from osslsigncode's"
cp patch-1.1.exe host.exe
kxa create stripped.exe patch/forerun.lst patch/readme.txt --host host.exe --strip-authenticode --sign studio.pem ||
    fail "kxa create --strip-authenticode"
osslsigncode verify -CAfile code.crt stripped.exe >/dev/null 2>&1 && fail "the stripped host still claims a signature"
kxa verify stripped.exe --key studio.blob || fail "the patch on the stripped host does not verify"

if [ -n "$native" ] && [ -x "$native/Tools/kxa/kxa" ]; then
    step "keys made by either kxa sign with the other"
    nkxa="$native/Tools/kxa/kxa"
    kxa keygen windows.pem windows.blob >/dev/null || fail "kxa.exe keygen"
    "$nkxa" keygen native.pem native.blob >/dev/null || fail "kxa keygen"
    (cd patch && "$nkxa" create ../by-native.kxa forerun.lst readme.txt --sign ../windows.pem) || fail "native --sign"
    kxa verify by-native.kxa --key windows.blob || fail "a native signature with the Windows key"
    (cd patch && wine "$kxa" create ../by-windows.kxa forerun.lst readme.txt --sign ../native.pem) || fail "Windows --sign"
    "$nkxa" verify by-windows.kxa --key native.blob || fail "a Windows signature with the native key"

    step "both runners accept what either kxa signed"
    mkdir -p native-signed
    (cd patch && "$nkxa" create ../native-signed/patch.exe forerun.lst readme.txt --host "$runner" --sign ../studio.pem) ||
        fail "native create --host Forerun.exe"
    new_install native-signed
    applies "$work/native-signed/patch.exe"
    nrunner="$native/Patcher/Forerun/Forerun"
    mkdir -p native-run
    (cd patch && wine "$kxa" create ../native-run/Forerun forerun.lst readme.txt --host "$nrunner" --sign ../studio.pem) ||
        fail "kxa.exe create --host Forerun --sign"
    chmod +x native-run/Forerun
    inst="$work/native-run/Lanthorn 2"
    mkdir -p "$inst" native-run/registry
    printf 'Lanthorn 2, version 1.0\r\n' >"$inst/readme.txt"
    printf '#!/bin/sh\nexit 0\n' >"$inst/DADAZARE.EXE"
    chmod +x "$inst/DADAZARE.EXE"
    printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Corvane Entertainment\\Lanthorn II KWE]\r\n"InstallPath"="%s"\r\n\r\n' \
        "$inst" >native-run/registry/user.reg
    (unset DISPLAY WAYLAND_DISPLAY; QUARRY_REGISTRY_DIR="$work/native-run/registry" native-run/Forerun </dev/null)
    code=$?
    [ "$code" -eq 0 ] || { tr -d '\r' <native-run/forerun.log; fail "the native runner exited with $code"; }
    cmp -s "$inst/readme.txt" patch/readme.txt || fail "the native runner did not apply what kxa.exe signed"
fi
exit $status
