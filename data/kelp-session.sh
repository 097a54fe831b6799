#!/bin/sh
# The session kelpdm starts when no desktop session was chosen (installed as
# /usr/local/bin/kelp-session.sh). It runs, in this order of preference:
#   - the user's own ~/.xsession (executed when executable, else read by sh);
#   - for an X11 session, the system's session manager, window manager or terminal
#     emulator (Debian's alternatives), or xterm;
#   - the user's login shell as a login shell.
# The environment is the one kelpdm built for the session; nothing here changes it.

xsession="$HOME/.xsession"
if [ -f "$xsession" ] && [ -x "$xsession" ]; then
    exec "$xsession"
elif [ -f "$xsession" ] && [ -r "$xsession" ]; then
    exec /bin/sh "$xsession"
fi

if [ "${XDG_SESSION_TYPE:-x11}" = x11 ]; then
    for program in x-session-manager x-window-manager x-terminal-emulator xterm; do
        if command -v "$program" >/dev/null 2>&1; then
            exec "$program"
        fi
    done
fi

exec "${SHELL:-/bin/sh}" -l
