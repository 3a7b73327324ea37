#!/bin/sh
# Under Xvfb the program opens its window "Sweepio" and keeps running until stopped.
home=$(mktemp -d)
# setpriv: the program dies with this script, even when the script is killed outright.
HOME=$home XDG_CACHE_HOME=$home/cache setpriv --pdeathsig KILL "$1" &
pid=$!
# The one patience setting of the tests: 30 s times SWEEPIO_TEST_PATIENCE (see testkit/patience.py).
case ${SWEEPIO_TEST_PATIENCE:-} in
  '' | *[!0-9]* | 0*) patience=1 ;;
  *) patience=$SWEEPIO_TEST_PATIENCE ;;
esac
deadline=$(($(date +%s) + 30 * patience))
found=1
while [ "$(date +%s)" -lt $deadline ]; do
  if ! kill -0 $pid 2>/dev/null; then echo "program ended early"; break; fi
  if xwininfo -root -tree 2>/dev/null | grep -q '"Sweepio"'; then found=0; break; fi
  sleep 0.1
done
kill $pid 2>/dev/null
wait $pid 2>/dev/null
rm -rf "$home"
[ $found -eq 0 ] && echo "window shown"
exit $found
