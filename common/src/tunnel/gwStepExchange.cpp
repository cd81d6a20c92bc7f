#include "tunnel/gwStepExchange.h"

#include "foundation/byteOrder.h"
#include "tunnel/gatewayTimers.h"
#include "tunnel/gwPacket.h"

namespace {

gatewayResult cancelled_result()
{
    OLOG(LL_I, LM_AUTH, "got logon cancel signal.");
    return gatewayResult::cancel;
}

void log_line(int level, const char *text)
{
    if (text != nullptr)
        OLOG(level, LM_AUTH, "%s", text);
}

// The failure and error lines are formats of the step's own rule, each with
// at most one %d for the code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_code(const char *format, int code)
{
    if (format != nullptr)
        OLOG(LL_W, LM_AUTH, format, code);
}
#pragma GCC diagnostic pop

enum class ioOutcome {
    go_on,
    next_attempt,
    ends
};

// A send's or a read's result, looked at in the one order: the cancel (when
// the step looks at it here), a disconnect, another failure. `result`
// becomes the step's result so far.
ioOutcome look_at(gwStepIo &io, bool cancel_here, gatewayResult &result, const char *disconnect_line,
                  const char *fail_format)
{
    if (cancel_here && io.cancelled()) {
        result = cancelled_result();
        return ioOutcome::ends;
    }
    if (result == gatewayResult::disconnected) {
        log_line(LL_W, disconnect_line);
        return ioOutcome::ends;
    }
    if (result != gatewayResult::ok) {
        log_code(fail_format, code_of(result));
        return ioOutcome::next_attempt;
    }
    return ioOutcome::go_on;
}

// The u32 code of an error reply, 0 when the payload is too short for one.
uint32_t error_code(const uint8_t *payload, uint32_t length)
{
    return length >= 4 ? load_be32(payload) : 0;
}

} // namespace

gatewayResult gw_step_exchange(gwStepIo &io, const gwStepRule &rule, const uint8_t *payload, uint32_t length,
                               uint8_t *buffer, uint32_t capacity, const gwReplyCheck &check)
{
    const gwStepTexts &t = rule.texts;
    const bool every_io = rule.cancel == gwCancelCheck::every_io;
    gatewayResult result = gatewayResult::timeout;
    for (int attempt = 0; attempt < gatewayTimers::STEP_ATTEMPTS; ++attempt) {
        log_line(t.send_level, t.send);
        result = io.send_message(rule.request, payload, length);
        ioOutcome next = look_at(io, every_io, result, t.send_disconnect, t.send_fail);
        if (next == ioOutcome::ends)
            break;
        if (next == ioOutcome::next_attempt)
            continue;

        log_line(LL_D, t.read);
        uint16_t command = rule.reply;
        uint32_t got = capacity;
        result = io.read_message(command, buffer, got);
        next = look_at(io, every_io, result, t.read_disconnect, t.read_fail);
        if (next == ioOutcome::ends)
            break;
        if (next == ioOutcome::next_attempt)
            continue;
        if (!every_io && io.cancelled()) {
            result = cancelled_result();
            break;
        }

        if (command == GW_CMD_ERROR && rule.error == gwErrorReply::next_attempt)
            continue; // result ok: counted as an answer
        if (command == GW_CMD_ERROR && rule.error == gwErrorReply::ends_step) {
            const uint32_t code = error_code(buffer, got);
            log_code(t.error, static_cast<int>(code));
            result = gateway_error_result(code);
            break;
        }
        // The link keeps only the expected command or the error command;
        // anything else (or an error reply where the step takes none) is no
        // answer to this request.
        if (command != rule.reply) {
            OLOG(LL_W, LM_AUTH, "got dismatched command : %d", command);
            result = gatewayResult::fail;
            continue;
        }
        const gwReplyVerdict verdict = check(buffer, got);
        result = verdict.result;
        if (!verdict.again)
            break;
    }
    if (rule.closing_cancel_check && result != gatewayResult::cancel && io.cancelled())
        result = cancelled_result();
    return result;
}
