// Report fragments of the worker's replies. Each begins with a comma so the
// caller appends it right after a preceding member.

#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"

std::string hop_phases_json(const dudavo_phase_times * times, double prep_ms, double eval_ms, double reply_ms,
                            double total_ms) {
    std::string s = ",\"phases\":{\"prepMs\":" + fixed_number(prep_ms, 3);
    if (times) {
        double other = eval_ms - times->graph_ms - times->submit_ms - times->sync_ms;
        if (!(other > 0.0)) {
            other = 0.0;
        }
        s += ",\"graphMs\":" + fixed_number(times->graph_ms, 3) + ",\"submitMs\":" + fixed_number(times->submit_ms, 3) +
             ",\"syncMs\":" + fixed_number(times->sync_ms, 3) + ",\"evalOtherMs\":" + fixed_number(other, 3);
    }
    s += ",\"replyMs\":" + fixed_number(reply_ms, 3) + ",\"totalMs\":" + fixed_number(total_ms, 3);
    if (g_keepwarm_report_ms >= 0.0) {
        s += ",\"keepWarmMs\":" + fixed_number(g_keepwarm_report_ms, 3);
    }
    return s + "}";
}
