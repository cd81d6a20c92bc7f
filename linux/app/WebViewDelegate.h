#pragma once
// The script bridge: the page's `view` object (26 methods, reached as
// synchronous POSTs to zip:///__bridge__/<name>), the zip: scheme that also
// serves the resource archive, and the web view's load and policy hooks.
// Everything runs on the main thread.

#include <cstdint>
#include <map>
#include <string>

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

class AppDelegate;

class WebViewDelegate {
public:
    explicit WebViewDelegate(AppDelegate *controller); // initWithController:
    ~WebViewDelegate();
    WebViewDelegate(const WebViewDelegate &) = delete;
    WebViewDelegate &operator=(const WebViewDelegate &) = delete;

    // --- the 26 methods of `view` ---
    std::string getStatus();
    std::string getBaseInfo();
    bool buildTunnel(const std::string &account, const std::string &password);
    bool disconnect();
    bool cancelLogon();
    bool saveOption(const std::string &text);
    std::string getNetworks(const std::string &filter);
    std::string getDevices(const std::string &filter, uint32_t mask, uint32_t first = 0, uint32_t count = 0);
    void show();
    std::string getEnvInfo();
    void close();
    // The page draws the window's caption, so its minimise button asks here.
    void minimize();
    bool switchNetwork(const std::string &id);
    bool selectSupernode(const std::string &id);
    bool delAccount(const std::string &account);
    // Values are kept as their JSON text: only JSON values survive.
    void setGlobalData(const std::string &key, const std::string &json);
    std::string getGlobalData(const std::string &key); // JSON text, "null" when unset
    void sendToClipboard(const std::string &text);
    bool openURL(const std::string &url);
    std::string getConstantValue(const std::string &key);
    std::string getSpeedHistory();
    std::string getEventHistory(int32_t direction, uint32_t time, uint32_t per_page);
    bool checkUpdate();
    bool switchDLT(bool on);
    bool switchST(bool on);
    void log(int32_t level, const std::string &content);
    bool setAlgoLevel(int32_t level);

    // --- not reachable from the page ---
    bool isConnected();
    void showTrayIcon();
    void hideTrayIcon();
    void UpdateAlertEnd(int returnCode);

    // Runs the bridge method `name` with the page's argument array; false when
    // `name` is none of the 26.
    bool dispatch(const std::string &name, JSCValue *args, std::string &reply);

    // The zip: scheme: bridge calls and archive entries.
    void handleSchemeRequest(WebKitURISchemeRequest *request);
    // Only zip: documents load (and about:blank); a top-level file URL with an
    // absolute path is turned into the zip: URL of that path.
    gboolean decidePolicy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type);

private:
    void _handle_bridge(WebKitURISchemeRequest *request, const std::string &name);
    void _handle_archive(WebKitURISchemeRequest *request, const std::string &path);

    AppDelegate *windowController;
    JSCContext *_json_context; // parses the transported arguments (standard JSON)
    std::map<std::string, std::string> _global_data;
    int32_t _option_code = 0; // the last option change's refusal, 0 when none
};
