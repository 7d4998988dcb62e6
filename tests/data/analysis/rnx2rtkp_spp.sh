#!/bin/sh
# Positioning calculator for the tests: Debian's rtklib rnx2rtkp in single-point mode on the
# files the positioning service names; writes "x y z" of the first solution to the -out file.
# The generated test streams carry no ionosphere or troposphere delay, so both corrections are
# off. Exits with rnx2rtkp's status.
eph="" obs="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    -eph) eph=$2; shift ;;
    -rnx) obs=$2; shift ;;
    -out) out=$2; shift ;;
  esac
  shift
done
work=$(mktemp -d) || exit 1
printf 'pos1-ionoopt       =off\npos1-tropopt       =off\npos1-elmask        =10\n' > "$work/spp.conf"
/usr/bin/rnx2rtkp -k "$work/spp.conf" -p 0 -e -o "$work/out.pos" "$obs" "$eph"
rc=$?
awk '!/^%/ && NF >= 5 { print $3, $4, $5; exit }' "$work/out.pos" > "$out"
rm -rf "$work"
exit $rc
