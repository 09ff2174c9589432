#!/bin/bash
# Makes the throw-away signing keys of the test build in OUTDIR (inside the build tree, never in
# git): home/ holds the test release key and a second key, both in home/pubring.kbx, which the
# test daemon embeds as its release keyring; stranger/ holds a key outside that keyring.
# Writes release.kbx, release.fpr (the release key's fingerprint) and other.fpr. The gpg-agents
# that key generation starts are stopped before the script ends.
set -euo pipefail
out=${1:?usage: make_test_release_key.sh OUTDIR}
rm -rf "$out.tmp"
mkdir -p "$out.tmp/home" "$out.tmp/stranger"
chmod 700 "$out.tmp/home" "$out.tmp/stranger"

stop_agents() {
  gpgconf --homedir "$out.tmp/home" --kill gpg-agent >/dev/null 2>&1 || true
  gpgconf --homedir "$out.tmp/stranger" --kill gpg-agent >/dev/null 2>&1 || true
}
trap stop_agents EXIT

gen() {
  gpg --homedir "$1" --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-gen-key "$2" ed25519 sign never
}
fpr() {
  gpg --homedir "$1" --batch --with-colons --fingerprint "$2" | awk -F: '/^fpr:/ { print $10; exit }'
}

gen "$out.tmp/home" "Ostrik test release <release@ostrik.test>"
gen "$out.tmp/home" "Ostrik test other <other@ostrik.test>"
gen "$out.tmp/stranger" "Ostrik test stranger <stranger@ostrik.test>"
fpr "$out.tmp/home" release@ostrik.test > "$out.tmp/release.fpr"
fpr "$out.tmp/home" other@ostrik.test > "$out.tmp/other.fpr"
cp "$out.tmp/home/pubring.kbx" "$out.tmp/release.kbx"
stop_agents
trap - EXIT
rm -rf "$out"
mv "$out.tmp" "$out"
