#!/bin/sh
# Under Xvfb the program opens its window "Sweepio" and keeps running until stopped.
home=$(mktemp -d)
# setpriv: the program dies with this script, even when the script is killed outright.
HOME=$home XDG_CACHE_HOME=$home/cache setpriv --pdeathsig KILL "$1" &
pid=$!
found=1
i=0
while [ $i -lt 100 ]; do
  if ! kill -0 $pid 2>/dev/null; then echo "program ended early"; break; fi
  if xwininfo -root -tree 2>/dev/null | grep -q '"Sweepio"'; then found=0; break; fi
  sleep 0.1
  i=$((i + 1))
done
kill $pid 2>/dev/null
wait $pid 2>/dev/null
rm -rf "$home"
[ $found -eq 0 ] && echo "window shown"
exit $found
