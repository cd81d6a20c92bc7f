/*
 * Sends GET and POST requests over one reused libcurl handle and collects the answer through C
 * callbacks. set_proxy and set_cancel_flag only store their values, so they must come before init,
 * which builds the handle; without a successful init, get and post return false. A request sets
 * its method and TLS options, clears the previous answer and performs the transfer, during which
 * _on_header stores the header lines and _on_body stores the body or passes it on. The handle
 * holds pointers into the session, so a session serves one request at a time.
 */
#include "foundation/httpSession.h"

#include "foundation/logger.h"

namespace {

const char* const USER_AGENT =
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.1; Trident/4.0; SLCC2; .NET CLR 2.0.50727; "
    ".NET CLR 3.5.30729; .NET CLR 3.0.30729; Media Center PC 6.0; Tablet PC 2.0)";
const char* const ENCODINGS = "gzip,deflate";
const char* const REQUEST_HEADERS[] = {
    "Connection: keep-alive",
    "Cache-Control: max-age=0",
    "Accept: application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png,*/*;q=0.5",
    "Accept-Language: zh-CN,en-US;q=0.8,en;q=0.6",
    "Accept-Charset: GBK,utf-8;q=0.7,*;q=0.3",
};

} // namespace

httpsession::httpsession() : _user_agent(USER_AGENT), _encodings(ENCODINGS) {}

httpsession::~httpsession()
{
    _release();
}

void httpsession::_release()
{
    // The handle goes first because it still refers to the header list, which libcurl does not
    // copy.
    if (_curl) {
        curl_easy_cleanup(_curl);
        _curl = nullptr;
    }
    if (_headers) {
        curl_slist_free_all(_headers);
        _headers = nullptr;
    }
}

void httpsession::set_proxy(const std::string& host, int64_t port, int64_t type)
{
    _proxy_host = host;
    _proxy_port = port;
    _proxy_type = type;
}

bool httpsession::init(write_fn callback, void* user, long connect_timeout, long total_timeout)
{
    _release(); // a second init starts afresh instead of leaking the first handle
    _curl = curl_easy_init();
    if (!_curl)
        return false;

    // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, connect_timeout);
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT, total_timeout);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &httpsession::_on_body);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(_curl, CURLOPT_HEADERFUNCTION, &httpsession::_on_header);
    curl_easy_setopt(_curl, CURLOPT_HEADERDATA, &response_header);
    curl_easy_setopt(_curl, CURLOPT_USERAGENT, _user_agent.c_str());
    curl_easy_setopt(_curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));

    for (const char* h : REQUEST_HEADERS) {
        // A failed append returns null and leaves the old list in place. Assigning that straight
        // to _headers would lose the list, and _release could not free it.
        curl_slist* more = curl_slist_append(_headers, h);
        if (!more) {
            _release();
            return false;
        }
        _headers = more;
    }
    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
    curl_easy_setopt(_curl, CURLOPT_ACCEPT_ENCODING, _encodings.c_str());

    // libcurl calls the progress function at least once a second, also while
    // it waits for a connection or for data.
    if (_cancel) {
        curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, &httpsession::_on_progress);
        // The cast only fits the option's void pointer; _on_progress reads the flag as const. The
        // flag has to outlive the transfers made with this handle.
        curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(_cancel));
        curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
    }

    if (!_proxy_host.empty() && _proxy_port >= 1) {
        curl_easy_setopt(_curl, CURLOPT_PROXY, _proxy_host.c_str());
        curl_easy_setopt(_curl, CURLOPT_PROXYPORT, long(_proxy_port));
        curl_easy_setopt(_curl, CURLOPT_PROXYTYPE, long(_proxy_type));
    }

    _callback = callback;
    _user = user;
    return true;
}

// Both callbacks are called from C code: nothing may throw out of them, and a
// result of 0 makes libcurl abort the transfer with a write error.
size_t httpsession::_on_body(char* data, size_t size, size_t count, void* session)
{
    auto* s = static_cast<httpsession*>(session);
    if (!s)
        return 0;
    size_t len = size * count;
    try {
        if (s->_mode == MODE_BODY) {
            // Comparing with the room left avoids a sum that could overflow. With 16777000 of the
            // 16777216 bytes used, a block of 216 still fits and one of 217 aborts the transfer.
            if (len > MAX_BODY_BYTES - s->response_body.size()) {
                OLOG(LL_W, LM_OTHER, "response body exceeds %zu bytes, transfer aborted", MAX_BODY_BYTES);
                return 0;
            }
            s->response_body.append(data, len);
            return len;
        }
        // Callback mode without a callback: refuse the data rather than report a
        // transfer whose body went nowhere as a success.
        if (!s->_callback)
            return 0;
        return size_t(s->_callback(s->_user, data, len, s));
    } catch (...) {
        return 0;
    }
}

size_t httpsession::_on_header(char* data, size_t size, size_t count, void* header)
{
    auto* h = static_cast<std::string*>(header);
    if (!h)
        return 0;
    size_t len = size * count;
    try {
        if (len > MAX_HEADER_BYTES - h->size()) {
            OLOG(LL_W, LM_OTHER, "response headers exceed %zu bytes, transfer aborted", MAX_HEADER_BYTES);
            return 0;
        }
        h->append(data, len);
        return len;
    } catch (...) {
        return 0;
    }
}

int httpsession::_on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* cancel = static_cast<const std::atomic<bool>*>(flag);
    // A result other than 0 makes libcurl end the transfer with an error, so get and post return
    // false.
    return cancel && cancel->load() ? 1 : 0;
}

void httpsession::_apply_tls(const std::string& url, const std::string& ca_file)
{
    // Both branches set both checks, because the handle keeps its options between requests and an
    // earlier request would otherwise decide for this one.
    if (url.compare(0, 5, "https") == 0 && !ca_file.empty()) {
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(_curl, CURLOPT_CAINFO, ca_file.c_str());
    } else {
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
}

void httpsession::_begin_request(int mode)
{
    // Must run before the transfer: the callbacks append, so old data would mix with the new and
    // use up the size limits, and _on_body picks its target by _mode.
    response_body.clear();
    response_header.clear();
    _mode = mode;
}

bool httpsession::get(const std::string& url, int mode, int64_t resume_from, const std::string& ca_file)
{
    if (!_curl) {
        OLOG(LL_W, LM_OTHER, "get %s(%s) fail, the error code is %d.", url.c_str(), ca_file.c_str(),
             int(CURLE_FAILED_INIT));
        return false;
    }
    curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_curl, CURLOPT_HEADER, 0L);
    // The handle may still be set up for a post, so the options that pick the method are given
    // again.
    curl_easy_setopt(_curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(_curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(_curl, CURLOPT_POST, 0L);
    // 0 asks for the whole resource; 1000, for instance, requests the bytes from offset 1000 on,
    // which a server answers with 206.
    curl_easy_setopt(_curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(resume_from));
    _apply_tls(url, ca_file);
    _begin_request(mode);

    // A transfer cut short (CURLE_PARTIAL_FILE) still counts by its HTTP
    // status: a download is judged by its digest afterwards, and a resumed
    // one goes on from what arrived.
    CURLcode rc = curl_easy_perform(_curl);
    if (rc != CURLE_OK && rc != CURLE_PARTIAL_FILE) {
        OLOG(LL_W, LM_OTHER, "get %s(%s) fail, the error code is %d.", url.c_str(), ca_file.c_str(), int(rc));
        return false;
    }
    long status = 0;
    curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports a 404 as a completed transfer, so the status is tested here. By then its
    // body has already gone to response_body or the callback.
    if (status == 200 || status == 206) {
        OLOG(LL_D, LM_OTHER, "get %s succ.", url.c_str());
        return true;
    }
    OLOG(LL_W, LM_OTHER, "server response %d when downloading %s", int(status), url.c_str());
    return false;
}

bool httpsession::post(const std::string& url, const std::string& body, int mode, const std::string& ca_file)
{
    if (!_curl) {
        OLOG(LL_W, LM_OTHER, "post %s(%s) fail, the error code is %d.", url.c_str(), ca_file.c_str(),
             int(CURLE_FAILED_INIT));
        return false;
    }
    curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_curl, CURLOPT_HEADER, 0L);
    curl_easy_setopt(_curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(_curl, CURLOPT_HTTPGET, 0L);
    curl_easy_setopt(_curl, CURLOPT_POST, 1L);
    // With the size given, the body may contain zero bytes. libcurl does not copy the POSTFIELDS
    // data, so body must stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(_curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(_curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(_curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(0)); // no offset left from a get
    _apply_tls(url, ca_file);
    _begin_request(mode);

    CURLcode rc = curl_easy_perform(_curl);
    // Only a transfer error counts as failure; a caller that needs the HTTP status finds the
    // status line in response_header.
    if (rc != CURLE_OK) {
        OLOG(LL_W, LM_OTHER, "post %s(%s) fail, the error code is %d.", url.c_str(), ca_file.c_str(),
             int(rc));
        return false;
    }
    OLOG(LL_D, LM_OTHER, "post %s succ.", url.c_str());
    return true;
}

void httpsession::get_transfer_info(double& speed, double& total_time) const
{
    speed = 0;
    total_time = 0;
    if (!_curl)
        return;
    curl_off_t bps = 0;
    // This query yields whole bytes per second as curl_off_t, hence the conversion; if it fails,
    // speed stays 0.
    if (curl_easy_getinfo(_curl, CURLINFO_SPEED_DOWNLOAD_T, &bps) == CURLE_OK)
        speed = double(bps);
    curl_easy_getinfo(_curl, CURLINFO_TOTAL_TIME, &total_time);
}
