#include "AppDelegate.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "backend/dataCenter.h"
#include "bridgeScript.h"
#include "desktopTheme.h"
#include "processEnvironment.h"
#include "startupPlaceholder.h"

namespace {

constexpr int DEFAULT_WIDTH = 360;
constexpr int DEFAULT_HEIGHT = 560;
constexpr const char *DEFAULT_TITLE = "Ostrel";
constexpr const char *START_PAGE = "zip:///pages/main.htm";
constexpr const char *USER_AGENT_APPLICATION = "Quillmar";

// The page's window description as an object {w, h, title, cap: [x, y, w, h]}
// (w and h only when both exist; missing caption attributes read 0), or null.
constexpr const char *WINDOW_INFO_SCRIPT = R"JS((function () {
    var e = document.getElementsByTagName('window-info')[0];
    if (!e) return null;
    function n(el, a) { var v = parseInt(el.getAttribute(a), 10); return isNaN(v) ? 0 : v; }
    var r = {};
    if (e.hasAttribute('w') && e.hasAttribute('h')) { r.w = n(e, 'w'); r.h = n(e, 'h'); }
    if (e.hasAttribute('title')) r.title = e.getAttribute('title');
    for (var c = e.firstElementChild; c; c = c.nextElementSibling)
        if (c.nodeName === 'CAPTION-BAR') { r.cap = [n(c, 'x'), n(c, 'y'), n(c, 'w'), n(c, 'h')]; break; }
    return r;
})())JS";

std::string exe_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    gchar *dir = g_path_get_dirname(buf);
    std::string s(dir);
    g_free(dir);
    return s;
}

int int_property(JSCValue *object, const char *name)
{
    JSCValue *v = jsc_value_object_get_property(object, name);
    int n = v ? jsc_value_to_int32(v) : 0;
    if (v)
        g_object_unref(v);
    return n;
}

// The work area of the monitor the window is on (the primary one before it
// is placed); false when the display has no monitor.
bool work_area(GtkWindow *window, GdkRectangle *area)
{
    GdkDisplay *display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow *gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor *monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return false;
    gdk_monitor_get_workarea(monitor, area);
    return area->width > 0 && area->height > 0;
}

// The smallest window the page is laid out for; the page scrolls below it.
constexpr int MIN_WIDTH = 320;
constexpr int MIN_HEIGHT = 240;

// The page's size fitted into the work area (in the display's logical
// pixels, so at any scale): a page taller or wider than the screen gets the
// whole area and scrolls inside it. The minimum follows the same bound.
void fit(GtkWindow *window, int *width, int *height)
{
    GdkRectangle area;
    if (!work_area(window, &area))
        return;
    if (*width > area.width)
        *width = area.width;
    if (*height > area.height)
        *height = area.height;
    GdkGeometry hints = {};
    hints.min_width = MIN_WIDTH < area.width ? MIN_WIDTH : area.width;
    hints.min_height = MIN_HEIGHT < area.height ? MIN_HEIGHT : area.height;
    hints.max_width = area.width;
    hints.max_height = area.height;
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Centred on the work area; a window larger than the area keeps its
// top-left corner (and so its caption) inside it.
void centre(GtkWindow *window, int width, int height)
{
    GdkRectangle area;
    if (!work_area(window, &area))
        return;
    int x = area.x + (area.width - width) / 2;
    int y = area.y + (area.height - height) / 2;
    gtk_window_move(window, x < area.x ? area.x : x, y < area.y ? area.y : y);
}

// The window's icon: the PNGs laid beside the application
// (<bin>/../share/icons/hicolor/<N>x<N>/apps/ostrel.png, the installed
// prefix's or the build tree's), else the theme's "ostrel". Never the SVG:
// drawing it would load the SVG renderer into this process for good.
void set_icon(GtkWindow *window, const std::string &bin_dir)
{
    static const int SIZES[] = {OSTREL_ICON_SIZES};
    GList *icons = nullptr;
    for (int size : SIZES) {
        gchar *dir = g_strdup_printf("%dx%d", size, size);
        gchar *file = g_build_filename(bin_dir.c_str(), "..", "share", "icons", "hicolor", dir, "apps",
                                       "ostrel.png", nullptr);
        if (GdkPixbuf *icon = gdk_pixbuf_new_from_file(file, nullptr))
            icons = g_list_append(icons, icon);
        g_free(file);
        g_free(dir);
    }
    if (icons)
        gtk_window_set_icon_list(window, icons);
    else
        gtk_window_set_icon_name(window, "ostrel");
    g_list_free_full(icons, g_object_unref);
}

// Whether GTK's settings (and GTK_THEME) ask for a dark theme now.
bool desktop_prefers_dark()
{
    gchar *theme = nullptr;
    gboolean prefer_dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme",
                 &prefer_dark, nullptr);
    const bool dark = desktopTheme::prefersDark(g_getenv("GTK_THEME"), theme, prefer_dark != FALSE);
    g_free(theme);
    return dark;
}

// Sets the page's data-theme ("dark" or "light"): its stylesheet follows the
// attribute, and the page's own guess from the web engine is taken only
// where no attribute was set.
std::string theme_script(bool dark)
{
    return std::string("document.documentElement && document.documentElement.setAttribute('data-theme', '") +
           (dark ? "dark" : "light") + "');";
}

// Waits for two frames of the page: by then what it drew on load is on
// the screen, and the placeholder above it can go without a flash.
constexpr const char *PAINTED_SCRIPT =
    "await new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); });";

} // namespace

AppDelegate::AppDelegate(GtkApplication *application, bool automation, gint64 started_us)
    : _application(application), _automation(automation), _started_us(started_us), _bin_dir(exe_dir())
{
    gchar *share = g_build_filename(_bin_dir.c_str(), "..", "share", "ostrel", nullptr);
    gchar *real = realpath(share, nullptr);
    _resource_dir = real ? real : share;
    free(real);
    g_free(share);
    _trace("libraries loaded");
}

AppDelegate::~AppDelegate()
{
    if (_content)
        g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
    if (_theme_script)
        webkit_user_script_unref(_theme_script);
    if (_content)
        g_object_unref(_content);
}

int AppDelegate::_since_start_ms() const
{
    return static_cast<int>((g_get_monotonic_time() - _started_us) / 1000);
}

void AppDelegate::_trace(const char *step) const
{
    g_log("Ostrel", G_LOG_LEVEL_DEBUG, "start-up: %s after %d ms", step, _since_start_ms());
}

void AppDelegate::activate()
{
    if (_window)
        showWindow();
    else
        applicationDidFinishLaunching();
}

void AppDelegate::applicationDidFinishLaunching()
{
    _trace("activated");
    // A steady caret: its blinking redrew the page twice a second for as
    // long as a field had the focus (2.6 % of a core, window idle).
    g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", FALSE, nullptr);
    _window = GTK_WINDOW(gtk_application_window_new(_application));
    gtk_window_set_title(_window, DEFAULT_TITLE);
    gtk_window_set_decorated(_window, FALSE);
    set_icon(_window, _bin_dir);
    gtk_widget_set_app_paintable(GTK_WIDGET(_window), TRUE);
    if (GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(_window))))
        gtk_widget_set_visual(GTK_WIDGET(_window), rgba);
    // The window manager's close (Alt+F4, a panel's menu) goes through the
    // page like its own close button, so a connected tunnel is explained.
    g_signal_connect(_window, "delete-event",
                     G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer self) -> gboolean {
                         auto *app = static_cast<AppDelegate *>(self);
                         if (!app->_page_ready)
                             return FALSE;
                         app->callJS("requestClose()");
                         return TRUE;
                     }),
                     this);

    // The window is shown at once with the placeholder over the web view,
    // which is made and its page requested just before the window is shown:
    // the web process's start, the longest step, then runs beside the first
    // frame (the page came 40-55 ms sooner than with the view made after
    // that frame, which came about 70 ms later). Made after the window was
    // shown, the window stood mapped and unpainted meanwhile; made before
    // the window was built, both came later.
    GtkWidget *overlay = gtk_overlay_new();
    _placeholder = startupPlaceholder::create(
        _window, app::dataCenter::instance().language(),
        +[](gpointer self) {
            auto *app = static_cast<AppDelegate *>(self);
            app->_first_frame_ms = app->_since_start_ms();
        },
        this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), _placeholder);
    gtk_container_add(GTK_CONTAINER(_window), overlay);
    _install_accelerators();
    int w = DEFAULT_WIDTH, h = DEFAULT_HEIGHT;
    fit(_window, &w, &h);
    gtk_window_set_default_size(_window, w, h);
    centre(_window, w, h);
    _ensure_web_view();
    gtk_widget_show_all(GTK_WIDGET(_window));
    _trace("window shown");
}

WebKitWebContext *AppDelegate::_setup_web_context()
{
    WebKitWebContext *context = webkit_web_context_get_default();
    if (_context_ready)
        return context;
    _context_ready = true;
    // A document viewer's caches: the page is read from memory once, and
    // nothing is kept for pages it will never visit again.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (_automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(_on_automation_started), this);
    }
    // The zip: scheme, before any page is requested.
    webkit_web_context_register_uri_scheme(
        context, "zip",
        +[](WebKitURISchemeRequest *request, gpointer self) {
            static_cast<AppDelegate *>(self)->_webViewDelegate->handleSchemeRequest(request);
        },
        this, nullptr);
    return context;
}

void AppDelegate::_ensure_web_view()
{
    if (_webView || !_window)
        return;
    WebKitWebContext *context = _setup_web_context();
    _content = webkit_user_content_manager_new();
    WebKitUserScript *script =
        webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(_content, script);
    webkit_user_script_unref(script);
    _follow_desktop_theme();
    for (const char *setting : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
        g_signal_connect_swapped(gtk_settings_get_default(), setting,
                                 G_CALLBACK(+[](AppDelegate *self) { self->_follow_desktop_theme(); }), this);
    _webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", _content, "is-controlled-by-automation",
                                            _automation ? TRUE : FALSE, nullptr));
    _trace("view made");
    // Under the placeholder, which stays on top until the page has drawn.
    gtk_container_add(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(_window))), GTK_WIDGET(_webView));
    _setWebViewSettings();
    _moveable = std::make_unique<MoveableWindow>(_window, GTK_WIDGET(_webView));
    gtk_widget_show(GTK_WIDGET(_webView));
    // Keys go to the page (the placeholder takes none).
    gtk_widget_grab_focus(GTK_WIDGET(_webView));
    _trace("view shown");
    webkit_web_view_load_uri(_webView, START_PAGE);
    _trace("page requested");
}

void AppDelegate::_follow_desktop_theme()
{
    const bool dark = desktop_prefers_dark();
    if (_theme_script && dark == _dark)
        return;
    _dark = dark;
    const std::string source = theme_script(dark);
    if (_theme_script) {
        webkit_user_content_manager_remove_script(_content, _theme_script);
        webkit_user_script_unref(_theme_script);
    }
    _theme_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(_content, _theme_script);
    // The page already shown changes with the desktop.
    callJS(source);
}

void AppDelegate::_page_painted()
{
    _page_ready = true;
    if (_placeholder) {
        gtk_widget_destroy(_placeholder);
        _placeholder = nullptr;
        g_log("Ostrel", G_LOG_LEVEL_INFO, "start-up: first frame after %d ms, page ready after %d ms",
              _first_frame_ms, _since_start_ms());
    }
}

void AppDelegate::_setWebViewSettings()
{
    WebKitSettings *settings = webkit_web_view_get_settings(_webView);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_html5_local_storage(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // One small page out of our own archive: what it does not use is off,
    // each a share of the web process's memory (figures: window.sh idle).
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_user_agent_with_application_details(settings, USER_AGENT_APPLICATION, nullptr);

    _webViewDelegate = std::make_unique<WebViewDelegate>(this);
    g_signal_connect(_webView, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView *view, WebKitPolicyDecision *d, WebKitPolicyDecisionType t,
                                    gpointer self) {
                         return static_cast<AppDelegate *>(self)->_webViewDelegate->decidePolicy(view, d, t);
                     }),
                     this);
    g_signal_connect(_webView, "load-changed", G_CALLBACK(_on_load_changed), this);
    // The page never shows a context menu.
    g_signal_connect(_webView, "context-menu",
                     G_CALLBACK(+[](WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *,
                                    gpointer) { return TRUE; }),
                     nullptr);

    // Transparent: only what the page draws is seen.
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(_webView, &clear);
}

void AppDelegate::_on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self)
{
    static const char *const STEP[] = {"load started", "load redirected", "load committed", "load finished"};
    if (event >= 0 && event <= WEBKIT_LOAD_FINISHED)
        static_cast<AppDelegate *>(self)->_trace(STEP[event]);
    if (event == WEBKIT_LOAD_FINISHED)
        static_cast<AppDelegate *>(self)->_parse_window_information();
}

void AppDelegate::_parse_window_information()
{
    webkit_web_view_evaluate_javascript(_webView, WINDOW_INFO_SCRIPT, -1, nullptr, nullptr, nullptr,
                                        _on_window_info, this);
}

void AppDelegate::_on_window_info(GObject *view, GAsyncResult *result, gpointer p)
{
    auto *self = static_cast<AppDelegate *>(p);
    JSCValue *info = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (info) {
        if (jsc_value_is_object(info))
            self->_apply_window_information(info);
        g_object_unref(info);
    }
    self->callJS("onLoadFinished('ostrel')");
    webkit_web_view_call_async_javascript_function(
        self->_webView, PAINTED_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject *source, GAsyncResult *done, gpointer app) {
            JSCValue *v =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), done, nullptr);
            if (v)
                g_object_unref(v);
            static_cast<AppDelegate *>(app)->_page_painted();
        },
        self);
}

void AppDelegate::_apply_window_information(JSCValue *info)
{
    if (jsc_value_object_has_property(info, "w")) {
        int w = int_property(info, "w"), h = int_property(info, "h");
        if (w > 0 && h > 0) {
            gtk_widget_set_size_request(GTK_WIDGET(_webView), -1, -1);
            fit(_window, &w, &h);
            gtk_window_resize(_window, w, h);
            centre(_window, w, h);
        }
    }
    if (jsc_value_object_has_property(info, "title")) {
        JSCValue *t = jsc_value_object_get_property(info, "title");
        gchar *title = jsc_value_to_string(t);
        gtk_window_set_title(_window, title ? title : "");
        g_free(title);
        g_object_unref(t);
    }
    if (jsc_value_object_has_property(info, "cap")) {
        JSCValue *cap = jsc_value_object_get_property(info, "cap");
        int r[4];
        for (guint i = 0; i < 4; ++i) {
            JSCValue *v = jsc_value_object_get_property_at_index(cap, i);
            r[i] = jsc_value_to_int32(v);
            g_object_unref(v);
        }
        g_object_unref(cap);
        _moveable->setCaptionRect(r[0], r[1], r[2], r[3]);
    }
}

void AppDelegate::showWindow()
{
    if (!_window)
        return;
    gtk_widget_queue_draw(GTK_WIDGET(_window));
    gtk_window_present(_window);
}

void AppDelegate::callJS(const std::string &script)
{
    if (_webView)
        webkit_web_view_evaluate_javascript(_webView, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
}

// About is there in every state: it names the version a user is asked for
// when the connection does not work.
void AppDelegate::showAbout()
{
    if (_webViewDelegate)
        callJS("showAbout()");
}

void AppDelegate::showPreferences()
{
    if (_webViewDelegate && _webViewDelegate->isConnected())
        callJS("showPreferences()");
}

void AppDelegate::runProgram(const std::string &path)
{
    gchar *argv[] = {const_cast<gchar *>(path.c_str()), nullptr};
    gchar **env = processEnvironment::forChildren();
    g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
    g_strfreev(env);
}

void AppDelegate::_install_accelerators()
{
    GtkAccelGroup *accel = gtk_accel_group_new();
    using accel_fn = gboolean (*)(GtkAccelGroup *, GObject *, guint, GdkModifierType, gpointer);
    accel_fn about = [](GtkAccelGroup *, GObject *, guint, GdkModifierType, gpointer self) -> gboolean {
        static_cast<AppDelegate *>(self)->showAbout();
        return TRUE;
    };
    accel_fn prefs = [](GtkAccelGroup *, GObject *, guint, GdkModifierType, gpointer self) -> gboolean {
        static_cast<AppDelegate *>(self)->showPreferences();
        return TRUE;
    };
    gtk_accel_group_connect(accel, GDK_KEY_F1, static_cast<GdkModifierType>(0), GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(about), this, nullptr));
    gtk_accel_group_connect(accel, GDK_KEY_comma, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                            g_cclosure_new(G_CALLBACK(prefs), this, nullptr));
    gtk_window_add_accel_group(_window, accel);
    g_object_unref(accel);
}

void AppDelegate::showUpdate(const std::string &title, const std::string &message, const std::string &ignore,
                             const std::string &cont, const std::string &cancel)
{
    if (!_window)
        return;
    GtkWidget *dialog = gtk_message_dialog_new(_window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cont.c_str(), 1000);
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), 1001);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ignore.c_str(), 1002);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Answered through the response signal: a nested main loop here would run
    // inside the page's pending bridge call.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog *d, gint response, gpointer self) {
                         gtk_widget_destroy(GTK_WIDGET(d));
                         auto *app = static_cast<AppDelegate *>(self);
                         if (app->_webViewDelegate)
                             app->_webViewDelegate->UpdateAlertEnd(response);
                     }),
                     this);
    gtk_widget_show(dialog);
}

void AppDelegate::closeWindowWhenIdle()
{
    g_idle_add(
        +[](gpointer self) -> gboolean {
            auto *app = static_cast<AppDelegate *>(self);
            if (app->_window) {
                GtkWindow *w = app->_window;
                app->_window = nullptr;
                gtk_widget_destroy(GTK_WIDGET(w));
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void AppDelegate::_on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer self)
{
    WebKitApplicationInfo *info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Ostrel");
    webkit_application_info_set_version(info, 3, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession *, gpointer p) -> WebKitWebView * {
                         auto *app = static_cast<AppDelegate *>(p);
                         app->_ensure_web_view();
                         return app->_webView;
                     }),
                     self);
}
