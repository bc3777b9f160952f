#!/bin/sh
# Every rig's supply off at boot. A power cut, a kernel panic or a frozen
# controller gives no stop: no charger's off command and no unit's stop
# command ran, and each supply may still drive its last stage current into
# a pack that nobody polls. Run once a boot by chargers-off.service, which
# every charger unit is ordered after; it never starts a charger.
#
# Usage: supplies-off-at-boot SUPPLYCTL METRICS_DIR RIG SUPPLY [RIG SUPPLY]...
# (METRICS_DIR "none": the build writes no metrics. SUPPLY is the rig's
# endpoint, or MODEL=ENDPOINT for a rig whose supply model is not the one
# supplyctl is built for.)
#
# For each rig, all at once: a rig whose charger is active (or starting or
# stopping) is left alone; any other gets "SUPPLYCTL SUPPLY off", which
# reads the output back, up to TRIES times a second apart (the device
# server may still be coming up). What came of it goes to
#   - the journal: notice when the off was confirmed, crit when it was not;
#   - the rig's state directory, as off-at-boot ("TIME confirmed" or "TIME
#     not-confirmed WHY"), which chargeplot --follow reads;
#   - the rig's metrics file, when its last run ended without a proper stop
#     (charger_run_end 0 or 2): charger_run_end 3 (supply confirmed off at
#     boot, charger_supply_output_on 0 with it) or 4 (not confirmed).
set -u

TRIES=${CHARGERS_OFF_TRIES:-10}
supplyctl=$1
metrics_dir=$2
shift 2

# A line for the journal at a syslog priority (5 notice, 2 crit).
say() {
    printf '<%s>%s\n' "$1" "$2"
}

# The rig's metrics file with its run's end and supply output replaced,
# written whole under a temporary name and renamed over it, as the charger
# writes it.
mark_metrics() {
    rig=$1 end=$2
    file="$metrics_dir/$rig.prom"
    [ "$metrics_dir" != none ] && [ -f "$file" ] || return 0
    grep -q "^charger_run_end{rig=\"$rig\"} [02]\$" "$file" || return 0
    output='s/^$//'
    [ "$end" = 3 ] && output="s/^charger_supply_output_on{rig=\"$rig\"} .*/charger_supply_output_on{rig=\"$rig\"} 0/"
    sed -e "s/^charger_run_end{rig=\"$rig\"} .*/charger_run_end{rig=\"$rig\"} $end/" -e "$output" \
        "$file" >"$file.tmp" && chmod 0644 "$file.tmp" && mv -f "$file.tmp" "$file"
    rm -f "$file.tmp"
}

# What chargeplot --follow shows for the rig's last charge log.
mark_state() {
    rig=$1 verdict=$2
    dir=/var/lib/$rig
    [ -d "$dir" ] || return 0
    printf '%s %s\n' "$(date +%s)" "$verdict" >"$dir/off-at-boot.tmp" &&
        chown --reference="$dir" "$dir/off-at-boot.tmp" && chmod 0640 "$dir/off-at-boot.tmp" &&
        mv -f "$dir/off-at-boot.tmp" "$dir/off-at-boot"
    rm -f "$dir/off-at-boot.tmp"
}

switch_off() {
    rig=$1 supply=$2
    # A supply of another model than supplyctl's own: "MODEL=ENDPOINT".
    model=""
    case "$supply" in
        *=*)
            model="--model ${supply%%=*} "
            supply=${supply#*=}
            ;;
    esac
    state=$(systemctl is-active "$rig.service" 2>/dev/null)
    case "$state" in
        inactive | failed | "") ;;
        *)
            say 5 "$rig: left alone: its charger is $state"
            return 0
            ;;
    esac
    try=1
    while :; do
        # shellcheck disable=SC2086 # the model's option is two words or none
        if why=$("$supplyctl" $model"$supply" off 2>&1); then
            say 5 "$rig: supply output off confirmed at boot (supplyctl $model$supply off, read back off)"
            mark_state "$rig" confirmed
            mark_metrics "$rig" 3
            return 0
        fi
        [ "$try" -ge "$TRIES" ] && break
        try=$((try + 1))
        sleep 1
    done
    # supplyctl's own word, its last line.
    why=$(printf '%s\n' "$why" | sed '/^$/d' | tail -n 1)
    say 2 "$rig: supply output off NOT confirmed at boot after $TRIES tries: ${why:-supplyctl failed}"
    mark_state "$rig" "not-confirmed ${why:-supplyctl failed}"
    mark_metrics "$rig" 4
    return 1
}

pids=""
while [ $# -ge 2 ]; do
    switch_off "$1" "$2" &
    pids="$pids $!"
    shift 2
done
failed=0
for pid in $pids; do
    wait "$pid" || failed=1
done
exit "$failed"
