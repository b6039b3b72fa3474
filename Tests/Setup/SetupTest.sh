#!/bin/sh
# ./setup on a machine that has nothing but a shell: with make missing it installs make with
# apt-get (through sudo when not root) and then runs make with its arguments; with make there
# it only runs make. apt-get, sudo, id and make are stand-ins that write what they were asked
# into a log, so the machine is not touched. Last, a setup without its install step must fail
# the same check.
#
#   Tests/Setup/SetupTest.sh path/to/setup
set -u
setup=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A fresh machine: bin/ holds only the stand-ins. $1: the uid id reports, $2: "sudo" or "".
machine() {
  rm -rf "$work/m"
  mkdir -p "$work/m/bin"
  cp "$setup" "$work/m/setup"
  log="$work/m/log"
  : > "$log"
  cat > "$work/m/bin/id" <<STUB
#!/bin/sh
echo $1
STUB
  cat > "$work/m/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >> "$log"
case "\$*" in
  *install*make*) printf '#!/bin/sh\necho "make \$*" >> "$log"\n' > "$work/m/bin/make"; /bin/chmod +x "$work/m/bin/make" ;;
esac
STUB
  if [ "$2" = sudo ]; then
    cat > "$work/m/bin/sudo" <<STUB
#!/bin/sh
echo "sudo \$1" >> "$log"
exec "\$@"
STUB
  fi
  /bin/chmod +x "$work/m/bin/"*
}

with_make() {
  printf '#!/bin/sh\necho "make $*" >> "%s"\n' "$log" > "$work/m/bin/make"
  /bin/chmod +x "$work/m/bin/make"
}

run() { PATH="$work/m/bin" /bin/sh "$work/m/setup" "$@" > "$work/m/out" 2>&1; }

expect() {  # $1: what the case shows, $2: the log it must leave, $3: the exit status
  got=$(cat "$log")
  if [ "$got" != "$2" ] || [ "$status" != "$3" ]; then
    echo "FAILED: $1"
    echo "  exit $status (wanted $3), log:"; sed 's/^/    /' "$log"
    echo "  wanted:"; echo "$2" | sed 's/^/    /'
    echo "  output:"; sed 's/^/    /' "$work/m/out"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

check_all() {
  machine 0 ""
  run; status=$?
  expect "as root without make: installs make, then make test" "apt-get update -qq
apt-get install -y -qq make
make test" 0

  machine 0 ""
  with_make
  run run ARGS=--quiet; status=$?
  expect "with make: only make, with the arguments given" "make run ARGS=--quiet" 0

  machine 1000 sudo
  run; status=$?
  expect "as a user with sudo: apt-get through sudo" "sudo apt-get
apt-get update -qq
sudo apt-get
apt-get install -y -qq make
make test" 0

  machine 1000 ""
  run; status=$?
  expect "as a user without sudo: one line, exit 1, nothing run" "" 1
  if [ "$(wc -l < "$work/m/out")" -ne 1 ]; then
    echo "FAILED: the refusal is one line"; failures=$((failures + 1))
  fi
}

check_all
[ $failures -eq 0 ] || exit 1

# The check bites: a setup that forgets to install make fails it.
sed '/^if ! command -v make/,/^fi$/d' "$1" > "$work/broken"
setup="$work/broken"
check_all > "$work/broken.out"
if [ $failures -eq 0 ]; then
  echo "FAILED: a setup without its install step passed"
  exit 1
fi
echo "ok: a setup without its install step fails the check ($failures cases)"
