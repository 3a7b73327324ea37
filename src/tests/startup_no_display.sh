#!/bin/sh
# With no display the program stops at once: exit code 101 and the start-up failure text.
err=$(mktemp)
"$1" 2>"$err"
rc=$?
text=$(cat "$err")
rm -f "$err"
echo "exit $rc: $text"
[ "$rc" -eq 101 ] || exit 1
case "$text" in
  "error while running Sweepio: "*) exit 0 ;;
  *) exit 1 ;;
esac
