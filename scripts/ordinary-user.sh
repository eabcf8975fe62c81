# The ordinary user that the tests of the built client run as (sourced by scripts/run-tests.sh).
#   kd_user_make NAME            makes the user NAME (with its home and group) when it is missing
#   kd_user_reach NAME PATH...   lets NAME pass every folder above each PATH that it may not pass
#                                (an ACL entry of its own, taken back by kd_user_unreach)
#   kd_user_unreach              takes back the entries kd_user_reach added
#   kd_user_run NAME COMMAND...  runs COMMAND as NAME, in the environment of this shell less the
#                                session's folders (XDG_*, the session bus), with NAME's home
KD_USER_REACHED=()

kd_user_make() {
    local name=$1
    if ! id -u "$name" >/dev/null 2>&1; then
        useradd --create-home --user-group --shell /bin/bash "$name"
    fi
}

kd_user_reach() {
    local name=$1 path dir
    shift
    for path in "$@"; do
        dir=$(realpath "$path")
        while [ "$dir" != / ]; do
            dir=$(dirname "$dir")
            if ! runuser -u "$name" -- test -x "$dir"; then
                setfacl -m "u:$name:x" "$dir"
                KD_USER_REACHED+=("$name:$dir")
            fi
        done
    done
}

kd_user_unreach() {
    local entry
    for entry in "${KD_USER_REACHED[@]}"; do
        setfacl -x "u:${entry%%:*}" "${entry#*:}" || true
    done
    KD_USER_REACHED=()
}

kd_user_run() {
    local name=$1 home
    shift
    home=$(getent passwd "$name" | cut -d: -f6)
    runuser -u "$name" -- env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
        -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS HOME="$home" USER="$name" LOGNAME="$name" "$@"
}
