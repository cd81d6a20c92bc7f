/*
 * Serves the page's zip: requests: a POST under the bridge prefix becomes a method call, and
 * everything else is looked up as an entry of the interface archive. For a call, the JSON body is
 * parsed into an argument array, dispatch finds the handler by name, and the handler reads the
 * data centre, asks the processor to act or uses the window services; its text goes back as the
 * response body. Calls share state: an option change leaves its refusal code for getBaseInfo, and
 * show arms the update alert that a later getStatus raises. decidePolicy keeps navigation inside
 * the archive.
 */
#include "WebViewDelegate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include "AppDelegate.h"
#include "archive/zipURLProtocol.h"
#include "backend/dataCenter.h"
#include "backend/processor.h"
#include "backend/serviceWorker.h"
#include "bridgeLists.h"
#include "processEnvironment.h"
#include "productIdentity.h"
#include "trayAgent.h"
#include "uiPassword.h"
#include "updatePrompt.h"

namespace {

// Compared with the decoded path; what follows it is the method name, so /__bridge__/getStatus
// calls getStatus.
constexpr const char *BRIDGE_PREFIX = "/__bridge__/";
// A bridge call's argument array is small; anything larger is refused.
constexpr gsize MAX_BRIDGE_BODY = 1u << 20;

app::dataCenter &dc()
{
    return app::dataCenter::instance();
}
app::processor &proc()
{
    return app::processor::instance();
}

// The daemon connection state that means connected.
constexpr uint32_t CONNECTED_STATUS = 3;
// The daemon's answer to an option the account's features do not permit.
constexpr int32_t OPTION_NOT_PERMITTED = 31;

// The words are JSON literals, since replies go out as application/json.
const char *yesno(bool v)
{
    return v ? "true" : "false";
}

// Argument i as a string: null, undefined and a missing argument are "".
std::string arg_string(JSCValue *args, guint i)
{
    if (!args || !jsc_value_is_array(args))
        return "";
    // The property comes back as a reference owned here, so each of these helpers drops it after
    // converting the value.
    JSCValue *v = jsc_value_object_get_property_at_index(args, i);
    std::string s;
    if (v && !jsc_value_is_null(v) && !jsc_value_is_undefined(v)) {
        gchar *t = jsc_value_to_string(v);
        if (t)
            s = t;
        g_free(t);
    }
    if (v)
        g_object_unref(v);
    return s;
}

// Argument i as the script's ToInt32 (unsigned arguments take its bits).
int32_t arg_int(JSCValue *args, guint i)
{
    if (!args || !jsc_value_is_array(args))
        return 0;
    JSCValue *v = jsc_value_object_get_property_at_index(args, i);
    // Values above the signed range wrap: 4294967295 from the script arrives as -1, and a caller
    // that casts to uint32_t gets 4294967295 back.
    int32_t n = v ? jsc_value_to_int32(v) : 0;
    if (v)
        g_object_unref(v);
    return n;
}

bool arg_bool(JSCValue *args, guint i)
{
    if (!args || !jsc_value_is_array(args))
        return false;
    JSCValue *v = jsc_value_object_get_property_at_index(args, i);
    // This follows the script's truthiness: 0 and an empty string are false, but the string
    // "false" is true.
    bool b = v && jsc_value_to_boolean(v);
    if (v)
        g_object_unref(v);
    return b;
}

// Argument i as JSON text; "null" for null, undefined or a value JSON cannot hold.
std::string arg_json(JSCValue *args, guint i)
{
    if (!args || !jsc_value_is_array(args))
        return "null";
    JSCValue *v = jsc_value_object_get_property_at_index(args, i);
    std::string s = "null";
    if (v && !jsc_value_is_undefined(v)) {
        gchar *t = jsc_value_to_json(v, 0);
        if (t)
            s = t;
        g_free(t);
    }
    if (v)
        g_object_unref(v);
    return s;
}

// Completes the request with a whole in-memory body. The bytes are copied, so the caller's string
// may go away before the web view has read the stream. The references made here are dropped at the
// end; the request keeps what it needs.
void finish(WebKitURISchemeRequest *request, int status, const char *reason, const char *type,
            const std::string &body)
{
    GBytes *bytes = g_bytes_new(body.data(), body.size());
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    if (type)
        webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Replies change from call to call under the same address, so the web view must not keep them.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, which is why they are not freed below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

const char *mime_type(const std::string &name)
{
    static const struct {
        const char *ext, *type;
    } types[] = {
        {".htm", "text/html"},      {".html", "text/html"},        {".css", "text/css"},
        {".js", "text/javascript"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},      {".jpg", "image/jpeg"},        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
    };
    // The extension must be the exact end of the name, so index.html does not match .htm (its last
    // four characters are "html"). The comparison is case-sensitive: LOGO.PNG gets the fallback
    // type.
    for (const auto &t : types) {
        size_t n = strlen(t.ext);
        if (name.size() >= n && name.compare(name.size() - n, n, t.ext) == 0)
            return t.type;
    }
    return "application/octet-stream";
}

} // namespace

// The delegate has a JavaScript context of its own, apart from the page's, in which _handle_bridge
// parses the call arguments.
WebViewDelegate::WebViewDelegate(AppDelegate *controller)
    : windowController(controller), _json_context(jsc_context_new())
{}

WebViewDelegate::~WebViewDelegate()
{
    g_object_unref(_json_context);
}

// ---------------------------------------------------------------- queries

std::string WebViewDelegate::getStatus()
{
    app::dataCenter &d = dc();
    FJson out(JT_OBJECT);
    // Without the daemon the reply is short, and the function returns before the take calls and
    // the update alert below, so neither happens on this path.
    if (!d.connected()) {
        out["serviceConnection"] = false;
        if (d.notOperator()) {
            out["notOperator"] = true;
            const std::string group = d.operatorGroup();
            if (!group.empty())
                out["operatorGroup"] = group;
        }
        if (d.notOperator() && d.watching()) {
            // The machine's state for a user who may not change it.
            out["machineStatus"] = static_cast<int32_t>(d.status());
            out["disconnectReason"] = static_cast<int32_t>(d.disconnectReason());
            out["noAnswer"] = d.noAnswerMs() / 1000;
            app::dataTexts texts = d.texts();
            out["rx"] = texts.rx;
            out["tx"] = texts.tx;
        }
        return out.toString();
    }
    // Each take call is made once per reply and its result kept in a local, because cmd_ready
    // decides three fields below.
    const bool status_changed = d.takeStatusChanged();
    const bool network_changed = d.takeNetworkChanged();
    const bool device_changed = d.takeDeviceChanged();
    const bool cmd_ready = d.takeCmdResultReady();
    app::dataTexts texts = d.texts();
    out["serviceConnection"] = true;
    out["statusChanged"] = status_changed;
    out["networkChanged"] = network_changed;
    out["deviceChanged"] = device_changed;
    // Without a finished command both numbers are 0, so the page is not handed the values of an
    // earlier one.
    out["waitCmd"] = static_cast<int32_t>(cmd_ready ? d.waitCmd() : 0);
    out["waitResult"] = static_cast<int32_t>(cmd_ready ? d.waitResult() : 0);
    // A switch the daemon called done that left another network current.
    out["switchElsewhere"] = cmd_ready && d.waitCmd() == 7 && d.switchElsewhere();
    out["currentStatus"] = static_cast<int32_t>(d.status());
    out["disconnectReason"] = static_cast<int32_t>(d.disconnectReason());
    out["timestamp"] = d.timestamp();
    out["latency"] = d.latency();
    // Whole seconds the gateway has not answered (0 while it answers).
    out["noAnswer"] = d.noAnswerMs() / 1000;
    out["rx"] = texts.rx;
    out["tx"] = texts.tx;
    // The rates of those texts as numbers: the page's graph draws them.
    out["rxRate"] = texts.rx_rate;
    out["txRate"] = texts.tx_rate;

    // Both flags are needed: an update found before the page has called show stays pending, and
    // the first connected getStatus after that call raises the alert.
    if (d.updatePending() && d.updateArmed()) {
        const std::string &version = texts.update_version;
        // The comparison is for equality, so ignoring one version does not silence a different
        // one.
        if (!version.empty() && version != texts.ignored_version) {
            // The message is cut to its buffer: a long version never overruns it.
            updatePrompt p = updatePrompt::make(d.language(), version);
            windowController->showUpdate(p.title, p.message, p.ignore, p.cont, p.cancel);
        }
        // Cleared even when the version was empty or ignored; otherwise the same check would be
        // repeated at every status call.
        d.setUpdatePending(false);
        d.setUpdateArmed(false);
    }
    return out.toString();
}

std::string WebViewDelegate::getBaseInfo()
{
    app::dataCenter &d = dc();
    // One copy supplies all the text fields of this reply, while the network name and the
    // supernode's state are asked for separately.
    app::dataTexts texts = d.texts();
    FJson out(JT_OBJECT);
    out["users"] = FJson();
    for (const std::string &u : texts.users) {
        // Each user becomes an object of its own, such as {"account":"name"}, not a bare string.
        FJson item(JT_OBJECT);
        item["account"] = u;
        out["users"].push_back(item);
    }
    out["account"] = texts.account;
    out["domain"] = texts.domain;
    out["adDomain"] = "";
    out["vip"] = texts.vip;
    out["nation"] = 0u;
    out["timestamp"] = d.timestamp();
    out["netid"] = texts.netid;
    out["netname"] = d.getNetworkName();
    out["snid"] = texts.selected_sn;
    out["snOnline"] = d.isSupernodeOnline(texts.selected_sn);
    out["sws"] = d.autologin();
    out["tray"] = d.tray();
    out["supernode"] = d.snmode();
    // These are the bits that the option methods test: 1 for switchDLT, 2 for switchST and 4 for
    // setAlgoLevel. A value of 5 permits the first and the last but not switchST.
    out["vipLevel"] = d.featureBits();
    out["dlt"] = d.dlt();
    out["st"] = d.st();
    out["algoLevel"] = d.algoLevel();
    // Why the last option change was refused (0: it was not), so that the
    // page can say it in words.
    out["optionCode"] = _option_code;
    return out.toString();
}

std::string WebViewDelegate::getNetworks(const std::string &filter)
{
    // The current network's id is read separately and handed over together with the list and the
    // filter.
    std::string current = dc().text(&app::dataTexts::netid);
    return bridgeLists::getNetworks(current, dc().networks(), filter).toString();
}

std::string WebViewDelegate::getDevices(const std::string &filter, uint32_t mask, uint32_t first,
                                        uint32_t count)
{
    return bridgeLists::getDevices(dc().devices(), filter, mask, first, count).toString();
}

std::string WebViewDelegate::getEventHistory(int32_t direction, uint32_t time, uint32_t per_page)
{
    return bridgeLists::getEventHistory(dc().eventHistory(), direction, time, per_page).toString();
}

std::string WebViewDelegate::getEnvInfo()
{
    FJson out(JT_OBJECT);
    out["language"] = static_cast<int32_t>(dc().language());
    out["version"] = PRODUCT_VERSION;
    out["system"]["name"] = "Linux";
    return out.toString();
}

std::string WebViewDelegate::getConstantValue(const std::string &key)
{
    return dc().getConstant(key);
}

std::string WebViewDelegate::getSpeedHistory()
{
    return dc().getSpeedHistoryJson();
}

// ---------------------------------------------------------------- actions

bool WebViewDelegate::buildTunnel(const std::string &account, const std::string &password)
{
    return proc().buildTunnel(account, password);
}

bool WebViewDelegate::disconnect()
{
    return proc().disconnect();
}
bool WebViewDelegate::cancelLogon()
{
    return proc().cancelLogon();
}
bool WebViewDelegate::switchNetwork(const std::string &id)
{
    return proc().switchNetwork(id);
}
bool WebViewDelegate::selectSupernode(const std::string &id)
{
    return proc().selectSupernode(id);
}
bool WebViewDelegate::delAccount(const std::string &account)
{
    return proc().delAccount(account);
}

// The argument is a string that itself holds JSON, so the page encodes it twice: the body is an
// array with one string such as "{\"sws\":true,\"tray\":false}". Text that does not parse, or is
// not an object, changes nothing and returns false.
bool WebViewDelegate::saveOption(const std::string &text)
{
    FJson option;
    FJsonReader reader;
    if (!reader.parse(text, option) || option.type() != JT_OBJECT)
        return false;
    app::dataCenter &d = dc();
    const bool sws = option["sws"].asBool();
    const bool tray = option["tray"].asBool();
    // Acts just on a difference, so saving the same options again neither starts nor stops the
    // tray icon.
    if (tray != d.tray()) {
        if (tray)
            showTrayIcon();
        else
            hideTrayIcon();
        // The tray choice is stored before autologin is tried, so a refusal below returns false
        // but leaves the tray change in force.
        d.setTray(tray);
    }
    // Cleared before the autologin step, so a save that does not touch autologin leaves no refusal
    // from an earlier option change for getBaseInfo to report.
    _option_code = 0;
    if (sws != d.autologin()) {
        if (!proc().setAutologin(sws, &_option_code))
            return false;
        // Stored after the processor has agreed; after a refusal the data centre keeps the old
        // value, and getBaseInfo goes on reporting it.
        d.setAutologin(sws);
    }
    return true;
}

void WebViewDelegate::show()
{
    windowController->showWindow();
    // From here on getStatus may raise the update alert, which therefore does not appear before
    // the window has been asked to show.
    dc().setUpdateArmed(true);
}

void WebViewDelegate::minimize()
{
    // The window pointer is null until the application has built the window.
    if (GtkWindow *window = windowController->window())
        gtk_window_iconify(window);
}

void WebViewDelegate::close()
{
    app::serviceWorker::instance().stop();
    // The reply goes out first; the window closes once the call has returned.
    windowController->closeWindowWhenIdle();
}

// The value is kept as JSON text under its key and is not interpreted: an object {a:1} is stored
// as {"a":1}, and getGlobalData sends that text back as the reply. A null or missing value removes
// the key, which reads the same as a key never set.
void WebViewDelegate::setGlobalData(const std::string &key, const std::string &json)
{
    if (json == "null")
        _global_data.erase(key);
    else
        _global_data[key] = json;
}

std::string WebViewDelegate::getGlobalData(const std::string &key)
{
    auto it = _global_data.find(key);
    return it == _global_data.end() ? "null" : it->second;
}

void WebViewDelegate::sendToClipboard(const std::string &text)
{
    // The length is in bytes of UTF-8, as GTK expects, not in characters.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
}

bool WebViewDelegate::openURL(const std::string &url)
{
    if (!url.empty()) {
        // The launch context belongs to this call and is released once the launch has been
        // requested.
        GAppLaunchContext *context = processEnvironment::launchContext();
        g_app_info_launch_default_for_uri(url.c_str(), context, nullptr);
        g_object_unref(context);
    }
    // The result does not depend on the launch: an empty address also returns true.
    return true;
}

bool WebViewDelegate::checkUpdate()
{
    // Forgetting the ignored version before asking lets a check made by hand offer that version
    // again, since getStatus suppresses the alert for a version equal to this text.
    dc().setText(&app::dataTexts::ignored_version, "");
    dc().setUpdateIgnored(false);
    return proc().checkUpdate();
}

bool WebViewDelegate::switchDLT(bool on)
{
    // Set beforehand because a missing feature bit ends the condition before the processor is
    // called, and the page still needs a reason from getBaseInfo. When the processor is called, it
    // gets the address and can put its own code there.
    _option_code = OPTION_NOT_PERMITTED;
    if (!(dc().featureBits() & 1) || !proc().switchDLT(on, &_option_code))
        return false;
    dc().setDlt(on);
    return true;
}

bool WebViewDelegate::switchST(bool on)
{
    _option_code = OPTION_NOT_PERMITTED;
    // Bit 2 decides: a feature value of 3 passes (3 & 2 is 2), while 5 is refused without asking
    // the processor (5 & 2 is 0).
    if (!(dc().featureBits() & 2) || !proc().switchST(on, &_option_code))
        return false;
    dc().setSt(on);
    return true;
}

bool WebViewDelegate::setAlgoLevel(int32_t level)
{
    _option_code = OPTION_NOT_PERMITTED;
    if (!(dc().featureBits() & 4) || !proc().setAlgoLevel(level, &_option_code))
        return false;
    // The level reaches the processor as a signed number and is stored as unsigned, and just after
    // the processor has accepted it.
    dc().setAlgoLevel(static_cast<uint32_t>(level));
    return true;
}

// The first argument is accepted but not used, so every message is printed alike.
void WebViewDelegate::log(int32_t, const std::string &content)
{
    // The formatted time takes 19 characters and a terminator, which fits. It starts empty, so if
    // the local time cannot be had the line simply begins with the colon.
    char stamp[30] = "";
    time_t now = time(nullptr);
    struct tm tm_local {};
    if (localtime_r(&now, &tm_local))
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm_local);
    printf("%s:%s\n", stamp, content.c_str());
    // Standard output is block-buffered when it goes to a file or pipe; flushing makes each line
    // appear at once.
    fflush(stdout);
}

// ---------------------------------------------------------------- own operations

bool WebViewDelegate::isConnected()
{
    // This looks at the connection state, whereas serviceConnection in getStatus comes from
    // connected(); the two answer different questions.
    return dc().status() == CONNECTED_STATUS;
}

void WebViewDelegate::showTrayIcon()
{
    // The tray agent is given both directories of the application, so they must be set before the
    // icon is asked for.
    trayAgent::showTrayIcon(windowController->resourceDir(), windowController->binDir());
}

void WebViewDelegate::hideTrayIcon()
{
    trayAgent::hideTrayIcon();
}

// Receives the button of the alert that getStatus raised. Ignoring is recorded in the data centre
// and then passed to the processor, continuing opens the update's web address, and 1001 or any
// other code does nothing.
void WebViewDelegate::UpdateAlertEnd(int returnCode)
{
    if (returnCode == 1002) {
        dc().setUpdateIgnored(true);
        proc().ignoreUpdate(true);
    } else if (returnCode == 1000) {
        openURL(dc().text(&app::dataTexts::update_weburl));
    }
}

// ---------------------------------------------------------------- transport

bool WebViewDelegate::dispatch(const std::string &name, JSCValue *a, std::string &reply)
{
    using D = WebViewDelegate;
    using handler = std::string (*)(D &, JSCValue *);
    // Built once, on the first call. The handlers capture nothing, which lets them convert to
    // plain function pointers, so the delegate is passed in as an argument. A new bridge method
    // needs an entry here under the exact, case-sensitive name the page uses.
    static const std::map<std::string, handler> table = {
        {"getStatus", [](D &b, JSCValue *) { return b.getStatus(); }},
        {"getBaseInfo", [](D &b, JSCValue *) { return b.getBaseInfo(); }},
        {"buildTunnel",
         [](D &b, JSCValue *v) {
             return std::string(yesno(b.buildTunnel(arg_string(v, 0), arg_string(v, 1))));
         }},
        {"disconnect", [](D &b, JSCValue *) { return std::string(yesno(b.disconnect())); }},
        {"cancelLogon", [](D &b, JSCValue *) { return std::string(yesno(b.cancelLogon())); }},
        {"saveOption", [](D &b, JSCValue *v) { return std::string(yesno(b.saveOption(arg_string(v, 0)))); }},
        {"getNetworks", [](D &b, JSCValue *v) { return b.getNetworks(arg_string(v, 0)); }},
        {"getDevices",
         [](D &b, JSCValue *v) {
             // The mask keeps all its bits, so -1 selects 4294967295. The two numbers after it are
             // raised to at least 0 first: without that, a start of -5 would turn into 4294967291.
             return b.getDevices(arg_string(v, 0), static_cast<uint32_t>(arg_int(v, 1)),
                                 static_cast<uint32_t>(std::max(0, arg_int(v, 2))),
                                 static_cast<uint32_t>(std::max(0, arg_int(v, 3))));
         }},
        {"show",
         [](D &b, JSCValue *) {
             b.show();
             // Methods without a result answer with an empty body, which still goes out with
             // status 200.
             return std::string();
         }},
        {"getEnvInfo", [](D &b, JSCValue *) { return b.getEnvInfo(); }},
        {"close",
         [](D &b, JSCValue *) {
             b.close();
             return std::string();
         }},
        {"switchNetwork",
         [](D &b, JSCValue *v) { return std::string(yesno(b.switchNetwork(arg_string(v, 0)))); }},
        {"selectSupernode",
         [](D &b, JSCValue *v) { return std::string(yesno(b.selectSupernode(arg_string(v, 0)))); }},
        {"delAccount", [](D &b, JSCValue *v) { return std::string(yesno(b.delAccount(arg_string(v, 0)))); }},
        {"setGlobalData",
         [](D &b, JSCValue *v) {
             // The value is taken as JSON and the key as plain text, so numbers, objects and
             // strings keep their type when they are read back.
             b.setGlobalData(arg_string(v, 0), arg_json(v, 1));
             return std::string();
         }},
        {"getGlobalData", [](D &b, JSCValue *v) { return b.getGlobalData(arg_string(v, 0)); }},
        {"sendToClipboard",
         [](D &b, JSCValue *v) {
             b.sendToClipboard(arg_string(v, 0));
             return std::string();
         }},
        {"openURL", [](D &b, JSCValue *v) { return std::string(yesno(b.openURL(arg_string(v, 0)))); }},
        {"getConstantValue", [](D &b, JSCValue *v) { return b.getConstantValue(arg_string(v, 0)); }},
        {"getSpeedHistory", [](D &b, JSCValue *) { return b.getSpeedHistory(); }},
        {"getEventHistory",
         [](D &b, JSCValue *v) {
             // The direction stays signed, while the time is cast back to its unsigned bits:
             // 4000000000 from the script passes through as -294967296 and becomes 4000000000
             // again.
             return b.getEventHistory(arg_int(v, 0), static_cast<uint32_t>(arg_int(v, 1)),
                                      static_cast<uint32_t>(arg_int(v, 2)));
         }},
        {"checkUpdate", [](D &b, JSCValue *) { return std::string(yesno(b.checkUpdate())); }},
        {"switchDLT", [](D &b, JSCValue *v) { return std::string(yesno(b.switchDLT(arg_bool(v, 0)))); }},
        {"switchST", [](D &b, JSCValue *v) { return std::string(yesno(b.switchST(arg_bool(v, 0)))); }},
        {"log",
         [](D &b, JSCValue *v) {
             b.log(arg_int(v, 0), arg_string(v, 1));
             return std::string();
         }},
        {"setAlgoLevel", [](D &b, JSCValue *v) { return std::string(yesno(b.setAlgoLevel(arg_int(v, 0)))); }},
        {"minimize",
         [](D &b, JSCValue *) {
             b.minimize();
             return std::string();
         }},
    };
    auto it = table.find(name);
    // An unknown name leaves the reply untouched, and the caller turns false into a 404.
    if (it == table.end())
        return false;
    reply = it->second(*this, a);
    return true;
}

void WebViewDelegate::handleSchemeRequest(WebKitURISchemeRequest *request)
{
    const gchar *raw = webkit_uri_scheme_request_get_path(request);
    // Unescaping gives null for a malformed escape; the path is then empty and the request goes to
    // the archive.
    gchar *decoded = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
    std::string path = decoded ? decoded : "";
    g_free(decoded);
    const gchar *method = webkit_uri_scheme_request_get_http_method(request);
    // Both conditions are needed, so a GET under the bridge prefix calls no method and is looked
    // up as an archive entry.
    if (path.rfind(BRIDGE_PREFIX, 0) == 0 && method && strcmp(method, "POST") == 0)
        _handle_bridge(request, path.substr(strlen(BRIDGE_PREFIX)));
    else
        _handle_archive(request, path);
}

void WebViewDelegate::_handle_bridge(WebKitURISchemeRequest *request, const std::string &name)
{
    // Only the archive's own pages may call: a request with an Origin of
    // another scheme is refused.
    SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
    const char *origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin && strncmp(origin, "zip:", 4) != 0) {
        finish(request, 403, "Forbidden", "text/plain", "");
        return;
    }
    std::string body;
    if (GInputStream *in = webkit_uri_scheme_request_get_http_body(request)) {
        char chunk[8192];
        gssize n;
        // The size is tested before each append, so the body can pass the limit by one chunk at
        // most, 8192 bytes, before reading stops. A body of exactly 1048576 bytes is still
        // accepted.
        while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0 &&
               body.size() <= MAX_BRIDGE_BODY)
            body.append(chunk, static_cast<size_t>(n));
        g_object_unref(in);
    }
    if (body.size() > MAX_BRIDGE_BODY) {
        finish(request, 413, "Payload Too Large", "text/plain", "");
        return;
    }
    // An empty body gives no argument array, and the argument helpers then return their defaults:
    // an empty string, 0, false or "null".
    JSCValue *args = body.empty() ? nullptr : jsc_value_new_from_json(_json_context, body.c_str());
    // The context outlives the call, so an exception left by malformed JSON has to be cleared or
    // it would still be there for the next one.
    if (jsc_context_get_exception(_json_context))
        jsc_context_clear_exception(_json_context);
    std::string reply;
    bool known = dispatch(name, args, reply);
    if (args)
        g_object_unref(args);
    // Status 200 says that the method exists, not that it succeeded: a refused action answers 200
    // with the body false.
    if (known)
        finish(request, 200, "OK", "application/json", reply);
    else
        finish(request, 404, "Not Found", "text/plain", "");
}

void WebViewDelegate::_handle_archive(WebKitURISchemeRequest *request, const std::string &path)
{
    std::string name = zipURLProtocol::entry_name(path);
    std::string bytes;
    // A missing entry ends the request with a load error instead of a 404 page, so each path
    // completes the request once.
    if (!zipURLProtocol::load(windowController->resourceDir() + "/ui.dat", name, OSTREL_UI_PASSWORD, bytes)) {
        GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "load error: %s", name.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    finish(request, 200, "OK", mime_type(name), bytes);
}

// TRUE tells WebKit that the decision has been made here; other kinds, such as response decisions,
// return FALSE and get its default handling.
gboolean WebViewDelegate::decidePolicy(WebKitWebView *view, WebKitPolicyDecision *decision,
                                       WebKitPolicyDecisionType type)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest *req = webkit_navigation_action_get_request(action);
    const gchar *uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri) {
        // Just navigations come this far, so a new window is refused even for a zip: address.
        if (g_ascii_strncasecmp(uri, "zip:", 4) == 0 || strcmp(uri, "about:blank") == 0) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // A file URL with an absolute path names the archive entry of that path.
        if (webkit_navigation_action_is_redirect(action) == FALSE &&
            g_ascii_strncasecmp(uri, "file:///", 8) == 0) {
            gchar *file_path = g_filename_from_uri(uri, nullptr, nullptr);
            if (file_path && file_path[0] == '/') {
                std::string zip = std::string("zip://") + file_path;
                webkit_policy_decision_ignore(decision);
                webkit_web_view_load_uri(view, zip.c_str());
                g_free(file_path);
                return TRUE;
            }
            g_free(file_path);
        }
    }
    // Nothing but the archive is ever shown: remote pages, frames and windows are refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}
