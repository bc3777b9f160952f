// The pack's alarms: a reply that raises one switches the supply off for
// the rest of the run, and the off command is sent again until confirmed.
#include <array>
#include <cstdio>

#include "charger/control.h"
#include "charger/stages.h"
#include "charger/supply.h"
#include "charger/systemlog.h"

namespace {

// The alarm's message gives each register's value as it is.
constexpr CauseWording ALARM_CAUSE{
    .bitsFirst = false, .alert = "%s%s register %x", .bit = "%s%s (status register %x, bit %04x)"};

}  // namespace

bool alarmRaised(const BatteryStatus& status, char* text, std::size_t size) {
    if (size > 0) text[0] = '\0';
    const auto temp = static_cast<unsigned>(status.tempAlertRegister);
    const auto volt = static_cast<unsigned>(status.voltAlertRegister);
    const auto bits = static_cast<unsigned>(status.statusRegister);
    if (!alarmTrips(temp, volt, bits)) return false;
    wordAlarmCause(temp, volt, bits, ALARM_CAUSE, text, size);
    return true;
}

bool tripOnAlarm(ChargeControl* control, const BatteryStatus& status) {
    if (control->tripped) return true;
    std::array<char, 512> cause{};
    if (!alarmRaised(status, cause.data(), cause.size())) return false;
    control->tripped = true;
    // Kept for the service manager's status, cut to fit.
    snprintf(control->alarmCause.data(), control->alarmCause.size(), "%.*s",
             static_cast<int>(control->alarmCause.size() - 1), cause.data());
    // Off first, words after: the supply must not wait on a console.
    const char* why = nullptr;
    const int off = switchSupplyOffAndConfirm(control, SupplyLost::Reopen, &why);
    std::array<char, 96> switchedOff{};
    snprintf(switchedOff.data(), switchedOff.size(), "supply output switched off (%s read back 0)",
             supplyOffCommand());
    std::array<char, 768> text{};
    snprintf(text.data(), text.size(),
             "ALARM from the battery pack: %s; %s. The charge must be restarted by hand after the pack has "
             "been checked",
             cause.data(),
             off == 1   ? switchedOff.data()
             : off == 0 ? "supply output off command sent but not confirmed, sent again at every poll"
                        : "the supply's off command could not be sent, sent again at every poll");
    fprintf(stderr, "%s\n", text.data());
    if (why != nullptr && off != 1) fprintf(stderr, "the supply's off command after the alarm: %s\n", why);
    sendSystemLogLine(text.data(), LOG_CRIT);
    return true;
}

void keepSupplyOff(ChargeControl* control) {
    if (!control->tripped || control->offConfirmed) return;
    if (keepSupplyOffAfterTrip(control) == 1) sayAlarmOffConfirmed();
}

void sayAlarmOffConfirmed() {
    std::array<char, 192> text{};
    snprintf(text.data(), text.size(),
             "supply output off confirmed after the pack's alarm (%s read back 0); the charge must be "
             "restarted by hand after the pack has been checked",
             supplyOffCommand());
    fprintf(stderr, "%s\n", text.data());
    sendSystemLogLine(text.data());
}
