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

} // namespace

uint32_t gw_error_code(const uint8_t *payload, uint32_t length)
{
    return length >= 4 ? load_be32(payload) : 0;
}

gatewayResult gw_step_exchange(gwStepIo &io, const gwStepRule &rule, const uint8_t *payload, uint32_t length,
                               uint8_t *buffer, uint32_t capacity, const gwReplyCheck &check)
{
    const gwStepTexts &t = rule.texts;
    const bool every_io = rule.cancel == gwCancelCheck::every_io;
    gatewayResult result = gatewayResult::timeout;
    for (int attempt = 0; attempt < gatewayTimers::STEP_ATTEMPTS; ++attempt) {
        log_line(t.send_level, t.send);
        result = io.send_message(rule.request, payload, length);
        if (every_io && io.cancelled()) {
            result = cancelled_result();
            break;
        }
        if (result == gatewayResult::disconnected) {
            log_line(LL_W, t.send_disconnect);
            break;
        }
        if (result != gatewayResult::ok) {
            log_code(t.send_fail, code_of(result));
            continue;
        }

        log_line(LL_D, t.read);
        uint16_t command = rule.reply;
        uint32_t got = capacity;
        result = io.read_message(command, buffer, got);
        if (every_io && io.cancelled()) {
            result = cancelled_result();
            break;
        }
        if (result == gatewayResult::disconnected) {
            log_line(LL_W, t.read_disconnect);
            break;
        }
        if (result != gatewayResult::ok) {
            log_code(t.read_fail, code_of(result));
            continue;
        }
        if (!every_io && io.cancelled()) {
            result = cancelled_result();
            break;
        }

        if (command == GW_CMD_ERROR && rule.error == gwErrorReply::next_attempt)
            continue; // result ok: counted as an answer
        if (command == GW_CMD_ERROR && rule.error == gwErrorReply::ends_step) {
            const uint32_t code = gw_error_code(buffer, got);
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
