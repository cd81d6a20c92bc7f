#pragma once
// The machine's DNS servers as the resolver configuration file holds them.
// The daemon rewrites the file in place (never by rename: under a network
// namespace the file is a bind mount, and a symbolic link would be replaced),
// keeps the original beside its own state files, marks the file it wrote,
// and restores the original byte for byte.

#include <string>
#include <vector>

constexpr const char *RESOLVER_FILE_PATH = "/etc/resolv.conf";
// First line of a resolver file this daemon wrote.
constexpr const char *RESOLVER_MARKER =
    "# ostreld: DNS servers of the tunnel; the original is restored when it ends";
// Largest resolver file read (anything bigger is refused, not cut).
constexpr size_t RESOLVER_MAX_BYTES = 256 * 1024;

class resolverFile {
public:
    // path: the resolver file; saved_path: where the original is kept.
    resolverFile(std::string path, std::string saved_path);

    void set_paths(std::string path, std::string saved_path);
    const std::string &path() const { return path_; }
    const std::string &saved_path() const { return saved_path_; }

    // The nameserver addresses of the file, in order. False when the file
    // cannot be read.
    bool read_nameservers(std::vector<std::string> &out) const;

    // Makes servers the file's nameservers, keeping its other lines. The
    // original is saved first (once: a file this daemon wrote is never saved
    // as the original). False when servers is empty or a write failed.
    bool set_nameservers(const std::vector<std::string> &servers);

    // Puts the saved original back when the file is still the one this daemon
    // wrote. True when the file is as the machine had it (restored, or never
    // changed); false when a write failed (the saved copy is then kept).
    bool restore();

    // Makes the file as it now stands the machine's own (after a repair of a
    // file that named no working server): the marker and the saved original
    // go, so a later session saves and restores this file. False when the
    // file could not be rewritten.
    bool adopt();

    // True when the file carries this daemon's marker, or is what a write of
    // ours cut short (the start of the marker line, empty at the least) while
    // the original is still saved.
    bool is_ours() const;

    // ---- text helpers (no files) ----
    static std::vector<std::string> parse_nameservers(const std::string &text);
    // The file text for servers: marker, nameserver lines, then the lines of
    // original that are neither nameserver lines nor a marker.
    static std::string compose(const std::string &original, const std::vector<std::string> &servers);
    static bool has_marker(const std::string &text);

private:
    bool _ours(const std::string &text) const;

    std::string path_;
    std::string saved_path_;
};

// Reads a whole regular file of at most max bytes; false when missing,
// unreadable, too big or not a regular file (a FIFO is never waited on).
// `follow_links` false refuses a symbolic link at `path` (the daemon's own
// files); the machine's resolver file may be one.
bool resolver_read_file(const std::string &path, std::string &out, size_t max = RESOLVER_MAX_BYTES,
                        bool follow_links = true);
