#include "trayTexts.h"

namespace trayTexts {

namespace {

const table EN = {"Open Ostrel",         "Connect",      "Disconnect", "Quit",
                  "Service not running", "Disconnected", "Connecting", "Connected"};
const table ZH_CN = {"打开 Ostrel", "连接", "断开", "退出", "服务未运行", "未连接", "正在连接", "已连接"};
const table ZH_TW = {"開啟 Ostrel", "連線", "中斷連線", "結束", "服務未執行", "未連線", "正在連線", "已連線"};

} // namespace

state stateOf(bool service, uint32_t status)
{
    if (!service)
        return state::noService;
    switch (status) {
    case 3:
        return state::connected;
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
        return t.connected;
    case state::connecting:
        return t.connecting;
    case state::noService:
        return t.noService;
    default:
        return t.disconnected;
    }
}

const char *toggleText(const table &t, state s)
{
    return s == state::connected || s == state::connecting ? t.disconnect : t.connect;
}

rgb colour(state s)
{
    switch (s) {
    case state::connected:
        return {0x2a, 0x9d, 0x3a};
    case state::connecting:
        return {0xe0, 0xa0, 0x00};
    default:
        return {0xcc, 0x33, 0x33};
    }
}

} // namespace trayTexts
