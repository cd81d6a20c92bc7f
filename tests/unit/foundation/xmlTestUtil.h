#pragma once
// Helpers shared by the xmlDocument tests: a compact dump of the element
// index and an independent well-formedness check through xmllint.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/xmlDocument.h"
#include "testUtil.h"

namespace xmltest {

// "name@start+length" for every element, children in braces, '!' for an
// unended element, siblings separated by spaces.
inline void dump_level(const xmlDocument &d, uint32_t first, std::string &out)
{
    bool sep = false;
    for (uint32_t p = first; p; p = d.record(p)->next_sibling) {
        const xmlElementRecord *r = d.record(p);
        if (sep)
            out += ' ';
        sep = true;
        out += d.get_tag_name(p) + "@" + std::to_string(r->start) + "+" + std::to_string(r->length);
        if (r->flags & XML_EF_UNENDED)
            out += '!';
        if (r->first_child) {
            out += '{';
            dump_level(d, r->first_child, out);
            out += '}';
        }
    }
}

inline std::string dump(const xmlDocument &d)
{
    std::string out;
    if (d.record(0))
        dump_level(d, d.record(0)->first_child, out);
    return out;
}

inline std::string temp_path(const std::string &name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/ostrel-xml-" + std::to_string(getpid()) + "-" + name;
}

// Does xmllint accept the text as a well-formed document?
inline bool xmllint_accepts(const std::string &text)
{
    std::string path = temp_path("lint.xml");
    testutil::write_file(path, text);
    int rc = testutil::run("xmllint --noout --nonet '" + path + "' 2>/dev/null");
    std::remove(path.c_str());
    return rc == 0;
}

} // namespace xmltest
