#pragma once
// The application object: builds the window and its web view, registers the
// zip: scheme, loads the start page, reads the page's window description after
// every load, and offers the page and the bridge their window services.

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "MoveableWindow.h"
#include "WebViewDelegate.h"

class AppDelegate {
public:
    // `automation`: started by a WebDriver (--automation); `started_us`: the
    // monotonic time the process began (the start-up figures count from it).
    AppDelegate(GtkApplication *application, bool automation, gint64 started_us);
    ~AppDelegate();
    AppDelegate(const AppDelegate &) = delete;
    AppDelegate &operator=(const AppDelegate &) = delete;

    // GtkApplication "activate": the first time it builds and loads the window;
    // afterwards (a second launch) it shows the window again.
    void activate();
    void applicationDidFinishLaunching();

    void showWindow();
    void callJS(const std::string &script);
    void showAbout();
    void showPreferences();
    void runProgram(const std::string &path);
    // The update alert: buttons continue (1000), cancel (1001), ignore (1002);
    // never run modally, the answer comes through the bridge.
    void showUpdate(const std::string &title, const std::string &message, const std::string &ignore,
                    const std::string &cont, const std::string &cancel);
    void closeWindowWhenIdle();

    GtkWindow *window() const { return _window; }
    WebKitWebView *webView() const { return _webView; }
    WebViewDelegate *webViewDelegate() const { return _webViewDelegate.get(); }
    const std::string &resourceDir() const { return _resource_dir; }
    const std::string &binDir() const { return _bin_dir; }

private:
    void _setWebViewSettings();
    void _parse_window_information();
    void _apply_window_information(JSCValue *info);
    void _install_accelerators();

    static void _on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self);
    static void _on_window_info(GObject *view, GAsyncResult *result, gpointer self);
    static void _on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer self);

    GtkApplication *_application;
    bool _automation;
    gint64 _started_us;
    std::string _bin_dir;
    std::string _resource_dir;
    GtkWindow *_window = nullptr;
    // The start-up placeholder over the web view, until the page has drawn.
    GtkWidget *_placeholder = nullptr;
    bool _page_ready = false;
    int _first_frame_ms = -1;
    int _since_start_ms() const;
    // One step of the start-up with its time, for G_MESSAGES_DEBUG=Ostrel.
    void _trace(const char *step) const;
    void _page_painted();
    // Makes the web view and loads the start page, once.
    void _ensure_web_view();
    // The web context's settings and the zip: scheme, once.
    WebKitWebContext *_setup_web_context();
    bool _context_ready = false;
    // The desktop's dark preference as the page was last told it: a script
    // at the start of every document sets it on the root element before the
    // page is drawn, and a change of the desktop's settings is passed on.
    void _follow_desktop_theme();
    bool _dark = false;
    WebKitUserContentManager *_content = nullptr;
    WebKitUserScript *_theme_script = nullptr;
    WebKitWebView *_webView = nullptr;
    std::unique_ptr<MoveableWindow> _moveable;
    std::unique_ptr<WebViewDelegate> _webViewDelegate;
};
