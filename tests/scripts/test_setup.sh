#!/usr/bin/env bash
# scripts/setup against fake dpkg-query, apt-get, sudo and id: as root and as a user, with
# every package missing and with none missing, and as a user without sudo. Each fake logs
# its arguments, so the test sees exactly which commands ran and how.
set -u
here=$(cd "$(dirname "$0")" && pwd)
setup="$here/../../scripts/setup"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

make_bin() {  # make_bin DIR UID INSTALLED WITH_SUDO
  local bin=$1
  mkdir -p "$bin"
  for tool in bash grep tee chmod rm cat env; do ln -sf "$(command -v "$tool")" "$bin/$tool"; done
  cat > "$bin/id" <<EOS
#!$(command -v bash)
[ "\$1" = -u ] && echo $2
EOS
  cat > "$bin/dpkg-query" <<EOS
#!$(command -v bash)
[ "$3" = yes ] && printf 'install ok installed' && exit 0
echo "dpkg-query: no packages found matching \${@: -1}" >&2; exit 1
EOS
  cat > "$bin/apt-get" <<EOS
#!$(command -v bash)
policy=no; [ -x "\$LUMVEX_POLICY_RC" ] && policy=yes
echo "apt-get frontend=\${DEBIAN_FRONTEND:-unset} uid=\${FAKE_UID} policy=\$policy \$*" >> "$work/log"
EOS
  if [ "$4" = yes ]; then
    cat > "$bin/sudo" <<EOS
#!$(command -v bash)
echo "sudo \$1" >> "$work/log"
FAKE_UID=0 exec "\$@"
EOS
  fi
  chmod +x "$bin"/id "$bin"/dpkg-query "$bin"/apt-get
  [ -e "$bin/sudo" ] && chmod +x "$bin/sudo"
}

# check NAME UID INSTALLED WITH_SUDO EXPECTED_STATUS EXPECTED_LOG
check() {
  local name=$1 uid=$2 installed=$3 with_sudo=$4 want_status=$5 want_log=$6
  local bin="$work/bin-$name"
  : > "$work/log"
  rm -f "$work/policy"
  make_bin "$bin" "$uid" "$installed" "$with_sudo"
  PATH="$bin" FAKE_UID=$uid LUMVEX_POLICY_RC="$work/policy" "$bin/bash" "$setup" \
    >"$work/out" 2>&1 </dev/null
  local status=$?
  # every package on the install line: keep only the command shape in the comparison
  local got
  got=$(sed -E 's/(--no-install-recommends) .*/\1 PACKAGES/' "$work/log")
  if [ "$status" = "$want_status" ] && [ "$got" = "$want_log" ] && [ ! -e "$work/policy" ]; then
    passed=$((passed + 1)); echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name (status $status, want $want_status; policy left: $([ -e "$work/policy" ] && echo yes || echo no))"
    echo "--- got log:"; echo "$got"; echo "--- want log:"; echo "$want_log"; echo "--- output:"; cat "$work/out"
  fi
}

check root-missing 0 no no 0 "apt-get frontend=noninteractive uid=0 policy=yes update -qq
apt-get frontend=noninteractive uid=0 policy=yes install -y -qq --no-install-recommends PACKAGES"
check root-complete 0 yes no 0 ""
check user-missing 1000 no yes 0 "sudo tee
sudo chmod
sudo env
apt-get frontend=noninteractive uid=0 policy=yes update -qq
sudo env
apt-get frontend=noninteractive uid=0 policy=yes install -y -qq --no-install-recommends PACKAGES
sudo rm"
check user-complete 1000 yes yes 0 ""
check user-without-sudo 1000 no no 1 ""

# The install line names every package the script lists, and --ci adds its own.
bin="$work/bin-root-missing"; : > "$work/log"
PATH="$bin" FAKE_UID=0 LUMVEX_POLICY_RC="$work/policy" "$bin/bash" "$setup" --ci >/dev/null 2>&1
if grep -q ' qt6-base-dev .*clang-16 .*mmdebstrap' "$work/log"; then
  passed=$((passed + 1)); echo "ok: ci-packages"
else
  failed=$((failed + 1)); echo "FAILED: ci-packages"; cat "$work/log"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
