#!/bin/sh
# Stand-in calculator for the sky-plot and positioning services. Its behaviour is chosen by the
# name it is called under (a link made by the test): calc-ok writes a usable file, calc-two a
# positioning line of two fields, calc-nan a line of three fields that are no finite numbers,
# calc-none nothing, calc-fail nothing and exit 3,
# calc-failwrite a usable file and exit 3, calc-hang sleeps until killed, calc-wait adds its
# process id as a line to "waiting" and writes a usable file once the fifo "release" has no
# writer left, calc-waitpos waits the same way and then computes the position with
# rnx2rtkp_spp.sh (Debian's rnx2rtkp) beside this script. Every call records its arguments,
# one a line, in args.txt beside the link.
here=$(dirname "$0")
mode=$(basename "$0")
: > "$here/args.txt"
for a in "$@"; do printf '%s\n' "$a" >> "$here/args.txt"; done
out="" sky=0 eph="" obs=""
while [ $# -gt 0 ]; do
  case "$1" in
    -out) out=$2; shift ;;
    -eph) eph=$2; shift ;;
    -rnx) obs=$2; shift ;;
    -xyz) sky=1 ;;
  esac
  shift
done
write() {
  if [ "$sky" = 1 ]; then
    printf 'G05   45.0     120.5\nC01 30.0 40.0\r\nG1 10 20\nG10 11 21\nX\n' > "$out"
  else
    printf '0 0 0\nword 1 2 3\n0.0 5 5 5\n-2470878.8775   5098082.8590  2920572.0661  7\t\n' > "$out"
  fi
}
case "$mode" in
  calc-ok) write ;;
  calc-two) printf '1234.5  6789.0\n' > "$out" ;;
  calc-nan) printf 'nan inf -inf\n' > "$out" ;;
  calc-none) ;;
  calc-fail) exit 3 ;;
  calc-failwrite) write; exit 3 ;;
  calc-hang) exec sleep 1000 ;;
  calc-wait) exec 3<"$here/release"; echo $$ >> "$here/waiting"; read -r _ <&3; write ;;
  calc-waitpos)
    exec 3<"$here/release"; echo $$ >> "$here/waiting"; read -r _ <&3
    exec "$(dirname "$(readlink -f "$0")")/rnx2rtkp_spp.sh" -eph "$eph" -rnx "$obs" -out "$out" ;;
esac
exit 0
