# Which charger units run: prints each one of the units named in the
# arguments that is not stopped, with its state ("charger-bay1 (active)").
# A unit counts as stopped only when systemd says "inactive" or "failed":
# one that is starting, stopping (its stop command needs supplyctl) or
# whose state cannot be had counts as running. Without systemd running,
# none does, and neither when the package goes into another root
# (DPKG_ROOT), whose units this system does not run.
charger_units_running() {
    [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ] || return 0
    for unit in "$@"; do
        state=$(systemctl is-active "$unit" 2>/dev/null || true)
        case "$state" in
            inactive | failed) ;;
            *) printf ' %s (%s)' "$unit" "${state:-state unknown}" ;;
        esac
    done
}
