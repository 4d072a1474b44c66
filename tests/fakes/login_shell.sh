#!/bin/sh
# A fake login shell, run as "SHELL -ilc SCRIPT". $VREM_FAKE_SHELL_LOG gets the
# script, one line per call; $VREM_FAKE_SHELL_MODE picks the behaviour:
# "greet" prints a greeting first, "fail" exits 1, "hang" never ends; anything
# else runs the script with PATH=$VREM_FAKE_SHELL_PATH.
[ -n "$VREM_FAKE_SHELL_LOG" ] && printf '%s\n' "$2" >> "$VREM_FAKE_SHELL_LOG"
case "$VREM_FAKE_SHELL_MODE" in
  greet) echo "Bem-vindo de volta" ;;
  fail) exit 1 ;;
  hang) exec sleep 600 ;;
esac
PATH="$VREM_FAKE_SHELL_PATH" exec /bin/sh -c "$2"
