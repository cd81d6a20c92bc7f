#pragma once
// The daemon's HTTP client: one libcurl easy handle with fixed request
// headers, user agent, time-outs and TLS rules. Each request reduces its
// outcome to true or false with a log line; the response body (body mode)
// and the header lines stay in the session until the next request.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <curl/curl.h>

class httpsession {
public:
    // Callback mode: receives every block of the body; a result other than
    // the block's length aborts the transfer.
    using write_fn = int32_t (*)(void* user, const char* data, size_t len, httpsession* session);

    // Modes of get and post.
    enum : int {
        MODE_BODY = 0,
        MODE_CALLBACK = 1
    };

    // Most a response may put into response_body (after decoding) and
    // response_header; more aborts the transfer. Callback mode is not
    // limited: the callback decides where the bytes go.
    static constexpr size_t MAX_BODY_BYTES = size_t(16) << 20;
    static constexpr size_t MAX_HEADER_BYTES = size_t(64) << 10;

    httpsession();
    virtual ~httpsession();
    httpsession(const httpsession&) = delete;
    httpsession& operator=(const httpsession&) = delete;

    // False when no easy handle can be created. Time-outs in seconds.
    bool init(write_fn callback, void* user, long connect_timeout, long total_timeout);

    // https with a CA file verifies the peer and the host name against that
    // file; plain http, or https without a CA file, verifies nothing.
    // GET succeeds on a complete transfer answered 200 or 206; a transfer cut
    // short (fewer bytes than announced) fails.
    bool get(const std::string& url, int mode, int64_t resume_from, const std::string& ca_file);
    // POST succeeds when the transfer completes, whatever the HTTP status.
    bool post(const std::string& url, const std::string& body, int mode, const std::string& ca_file);

    // Average download speed (bytes/s) and total time (s) of the last transfer.
    void get_transfer_info(double& speed, double& total_time) const;

    // Used by init when the host is not empty and the port is at least 1.
    void set_proxy(const std::string& host, int64_t port, int64_t type);

    // A transfer in progress aborts (within about a second) once the flag is
    // set; a null flag turns the check off. Applied by init.
    void set_cancel_flag(const std::atomic<bool>* flag) { _cancel = flag; }

    std::string response_body;   // body mode: the latest response's body
    std::string response_header; // the latest response's header lines

private:
    static size_t _on_body(char* data, size_t size, size_t count, void* session);
    static size_t _on_header(char* data, size_t size, size_t count, void* header);
    static int _on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    void _release();
    void _apply_tls(const std::string& url, const std::string& ca_file);
    void _begin_request(int mode);

    write_fn _callback = nullptr;
    void* _user = nullptr;
    CURL* _curl = nullptr;
    std::string _user_agent;
    std::string _encodings;
    std::string _proxy_host;
    int64_t _proxy_port = 0;
    int64_t _proxy_type = 0;
    curl_slist* _headers = nullptr;
    int _mode = MODE_BODY;
    const std::atomic<bool>* _cancel = nullptr;
};
