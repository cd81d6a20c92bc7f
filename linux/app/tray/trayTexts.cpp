/*
 * Turns what the daemon reports into what the tray shows. stateOf reduces reachability, status and
 * silent seconds to one state; describe, stateText, toggleText and colour take that state, the
 * first three with a table from forLanguage, and give words or a colour. Nothing here keeps
 * changing data between calls.
 */
#include "trayTexts.h"

namespace trayTexts {

namespace {

// Texts fill the table by position and share one type, so two swapped entries still compile: keep
// the header's order in all three tables, and one placeholder each in noAnswer and managed.
const table EN = {"Open Ostrel",
                  "Connect",
                  "Disconnect",
                  "Quit",
                  "Service not running",
                  "Disconnected",
                  "Connecting",
                  "Connected",
                  "No answer from the network for %u s",
                  "%s, managed by an operator",
                  "This user is not in the group \"ostrel\": join with \"sudo usermod -aG ostrel $USER\", "
                  "then log in again"};
const table ZH_CN = {"打开 Ostrel",
                     "连接",
                     "断开",
                     "退出",
                     "服务未运行",
                     "未连接",
                     "正在连接",
                     "已连接",
                     "网络已有 %u 秒无响应",
                     "%s，由管理员控制",
                     "此用户不在 \"ostrel\" 组中：用 \"sudo usermod -aG ostrel $USER\" 加入，然后重新登录"};
const table ZH_TW = {
    "開啟 Ostrel",
    "連線",
    "中斷連線",
    "結束",
    "服務未執行",
    "未連線",
    "正在連線",
    "已連線",
    "網路已有 %u 秒無回應",
    "%s，由管理員控制",
    "此使用者不在 \"ostrel\" 群組中：用 \"sudo usermod -aG ostrel $USER\" 加入，然後重新登入"};

// The text with its one "%u" or "%s" replaced by `value`.
std::string fill(const char *text, const std::string &value)
{
    // The first percent sign and the character after it are replaced, whatever that character is;
    // the inserted value is not scanned again.
    std::string out(text);
    size_t at = out.find('%');
    if (at != std::string::npos && at + 1 < out.size())
        out.replace(at, 2, value);
    return out;
}

} // namespace

state stateOf(bool service, uint32_t status, uint32_t no_answer_s)
{
    if (!service)
        return state::noService;
    switch (status) {
    case 3:
        // With status 3, 4 silent seconds still give connected and 5 give quiet.
        return no_answer_s >= QUIET_AFTER_S ? state::quiet : state::connected;
    case 2:
    case 5:
    case 7:
    case 8:
        return state::connecting;
    default:
        return state::disconnected;
    }
}

const table &forLanguage(uint32_t language)
{
    return language == 2 ? ZH_CN : language == 3 ? ZH_TW : EN;
}

const char *stateText(const table &t, state s)
{
    switch (s) {
    case state::connected:
    case state::quiet:
        return t.connected;
    case state::connecting:
        return t.connecting;
    case state::noService:
        return t.noService;
    default:
        return t.disconnected;
    }
}

std::string describe(const table &t, state s, uint32_t no_answer_s, bool managed)
{
    // The state is put into words first and wrapped second: quiet for 7 seconds and managed gives
    // "No answer from the network for 7 s, managed by an operator".
    std::string what = s == state::quiet ? fill(t.noAnswer, std::to_string(no_answer_s)) : stateText(t, s);
    return managed ? fill(t.managed, what) : what;
}

const char *toggleText(const table &t, state s)
{
    return s == state::connected || s == state::quiet || s == state::connecting ? t.disconnect : t.connect;
}

rgb colour(state s)
{
    switch (s) {
    case state::connected:
        return {0x2a, 0x9d, 0x3a};
    case state::connecting:
        return {0xe0, 0xa0, 0x00};
    case state::quiet:
        return {0xe0, 0x7b, 0x00};
    default:
        return {0xcc, 0x33, 0x33};
    }
}

} // namespace trayTexts
