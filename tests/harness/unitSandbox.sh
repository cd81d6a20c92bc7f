# shellcheck shell=bash
# A command run as the daemon's systemd unit would run it (systemd is not
# process 1 in the tests), the bounds read from the installed unit file:
#
#   source it, then
#   sandbox_read_unit UNIT     sets BOUNDING (setpriv's --bounding-set),
#                              RW_PATHS (the writable paths), DIR_MODES
#                              ("PATH:MODE" of the folders systemd makes)
#                              and UMASK from the unit's own lines
#   sandbox_unit_values UNIT KEY   the values of KEY= in UNIT, on one line
#
#   bash unitSandbox.sh CMD... with BOUNDING, RW_PATHS and UMASK in the
#   environment: becomes CMD (the same process) in a mount namespace of its
#   own (its files are those of the caller's): every mount read-only but the
#   API file systems, /tmp and the writable paths (a link among them is bound
#   where it points, as systemd does), home folders out of reach, a private
#   /var/tmp, /proc with the processes alone and only those it may see, the
#   bounding set, no new privileges, the umask.

sandbox_unit_values() { sed -n "s/^$2=//p" "$1" | tr '\n' ' '; }

sandbox_read_unit()
{
    local unit=$1 cap p kind d
    BOUNDING=-all
    for cap in $(sandbox_unit_values "$unit" CapabilityBoundingSet); do
        cap=${cap#CAP_}
        BOUNDING+=",+${cap,,}"
    done
    # ReadWritePaths ("-": when it is there) and the folders systemd makes
    # for the unit (with the modes it gives them).
    RW_PATHS=""
    for p in $(sandbox_unit_values "$unit" ReadWritePaths); do RW_PATHS+=" ${p#-}"; done
    DIR_MODES=""
    for kind in Configuration:/etc Logs:/var/log Runtime:/run Cache:/var/cache; do
        for d in $(sandbox_unit_values "$unit" "${kind%%:*}Directory"); do
            RW_PATHS+=" ${kind#*:}/$d"
            DIR_MODES+=" ${kind#*:}/$d:$(sandbox_unit_values "$unit" "${kind%%:*}DirectoryMode" | tr -d ' ')"
        done
    done
    UMASK=$(sandbox_unit_values "$unit" UMask | tr -d ' ')
}

# The mounts of the bounds, in the current mount namespace.
sandbox_lockdown()
{
    local p m r keep=""
    for p in $RW_PATHS; do
        [[ -e $p ]] || continue
        p=$(realpath "$p")
        # Bound on itself even when it looks like a mount point already (a
        # mount hidden under an overlay on /etc is listed at its path).
        mount --bind "$p" "$p" || return 1
        keep+=" $p"
    done
    mount -t tmpfs -o mode=1777 ostrel-test /var/tmp || return 1
    mount -t proc -o subset=pid,hidepid=invisible ostrel-test /proc || return 1
    for p in /home /root /run/user; do
        [[ -d $p ]] && { mount -t tmpfs -o ro,mode=000 ostrel-test "$p" || return 1; }
    done
    while read -r m; do
        case $m in /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /tmp | /tmp/* | /var/tmp) continue ;; esac
        # mount follows a link in the path it is given (a mount hidden at
        # /etc/resolv.conf would name the link's file): the path as it
        # resolves is compared too.
        r=$(realpath "$m" 2>/dev/null) || r=$m
        for p in $keep; do [[ $m == "$p" || $m == "$p"/* || $r == "$p" || $r == "$p"/* ]] && continue 2; done
        mount -o remount,bind,ro "$m" 2>/dev/null
    done < <(awk '{ print $5 }' /proc/self/mountinfo)
    return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -u
    if [[ ${1:-} != --inside ]]; then
        exec unshare -m --propagation private bash "$0" --inside "$@"
    fi
    shift
    sandbox_lockdown || exit 97
    umask "$UMASK"
    exec setpriv --no-new-privs --bounding-set "$BOUNDING" --inh-caps=-all -- "$@"
fi
