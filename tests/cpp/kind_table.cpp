// The leaf kinds' table (scene/node_kinds.h) written as JSON, the one source of every
// kind list outside the core: tests/kinds.json holds what it writes, and the Python tests
// check the package, the docstrings, the encoding document, the example decoder and the
// tests' own kind lists against that file.
//
//   geom_kind_table                 writes the table to standard output
//   geom_kind_table --check FILE    fails (exit 1) unless FILE holds exactly that
//
// After a change to the table: build/<dir>/geom_kind_table > tests/kinds.json
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "scene/node_kinds.h"

namespace {

using namespace geom;

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminating null need 7 of the 8 bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// std::to_chars writes the shortest text that reads back as the same double, whatever the locale,
// so 0.1 stays 0.1. It adds no terminating null, hence the string is built from the end pointer.
std::string number(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

std::string_view axisName(KindAxis a) { return a == KindAxis::Y ? "y" : a == KindAxis::Z ? "z" : ""; }

std::string_view exactnessName(Exactness e) {
    return e == Exactness::Exact ? "exact" : e == Exactness::SignExact ? "sign-exact" : "neither";
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here; the return after it covers values outside the enumeration.
std::string_view boxRangeName(BoxRange r) {
    switch (r) {
        case BoxRange::Lifted: return "lifted";
        case BoxRange::WithinReach: return "within reach";
        case BoxRange::CutInEight: return "cut in eight";
        case BoxRange::NormFactored: return "norm-factored";
        case BoxRange::Unbounded: return "unbounded";
    }
    return "";
}

std::string_view ballRangeName(BallRange r) {
    switch (r) {
        case BallRange::LiftedOverBox: return "lifted over its box";
        case BallRange::WithinRadius: return "within radius";
        case BallRange::NormFactored: return "norm-factored";
        case BallRange::Unbounded: return "unbounded";
    }
    return "";
}

// A stream would print a bool as 1 or 0 by default, which JSON reads as a number.
std::string truth(bool b) { return b ? "true" : "false"; }

// One kind as a JSON object on a single line. Key order and spacing are part of the result,
// because --check compares bytes, not parsed JSON.
std::string row(const LeafKind& k) {
    std::string params = "[";
    // Only the first paramCount entries of params are written; a kind with none gives [].
    for (int32_t i = 0; i < k.paramCount; ++i)
        params += (i > 0 ? ", " : "") + quoted(k.params[static_cast<size_t>(i)]);
    params += "]";
    std::ostringstream out;
    out << "{\"id\": " << static_cast<int32_t>(k.id) << ", \"name\": " << quoted(k.name) << ", \"params\": " << params
        << ", \"axis\": " << quoted(axisName(k.axis)) << ", \"exactness\": " << quoted(exactnessName(k.exactness))
        << ", \"changes_like_distance\": " << truth(k.changesLikeDistance)
        << ", \"why_not_distance_like\": " << quoted(k.whyNotDistanceLike) << ", \"cost\": " << number(k.cost)
        << ", \"box_range\": " << quoted(boxRangeName(k.boxRange))
        << ", \"ball_range\": " << quoted(ballRangeName(k.ballRange))
        << ", \"centre_bound\": " << truth(k.centreBound) << ", \"exponent_param\": " << k.exponentParam
        << ", \"normal_cosine\": " << truth(k.normalCosine)
        << ", \"estimate_under_cap\": " << truth(k.estimateUnderCap) << ", \"lanes\": " << truth(k.lanes) << "}";
    return out.str();
}

std::string table() {
    std::string out = "{\n  \"kinds\": [\n";
    bool first = true;
    for (const LeafKind& k : kLeafKinds) {
        // The comma goes before every row but the first, since JSON allows none after the last.
        out += (first ? "    " : ",\n    ") + row(k);
        first = false;
    }
    std::string message;
    // The error text is taken from the exception the parser itself throws, so the JSON follows any
    // change to its wording.
    try {
        parseLeafKind("NAME");
    } catch (const UnknownLeafKind& e) {
        message = e.message();
    }
    out += "\n  ],\n  \"unknown_kind\": {\"name\": \"NAME\", \"message\": " + quoted(message) + "}\n}\n";
    return out;
}

}  // namespace

// Exit status is 0 on success, 1 when the check fails and 2 for wrong arguments.
int main(int argc, char** argv) {
    const std::string written = table();
    if (argc == 1) {
        std::cout << written;
        return 0;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--check") {
        // Binary mode keeps line endings as stored, so a file with CRLF endings fails the check.
        std::ifstream file(argv[2], std::ios::binary);
        std::ostringstream held;
        held << file.rdbuf();
        // A file that could not be opened leaves the stream failed and so counts as a mismatch.
        if (file && held.str() == written) return 0;
        std::cerr << argv[2] << " does not hold the kind table of scene/node_kinds.h; write it again with\n  "
                  << argv[0] << " > " << argv[2] << "\nThe table is:\n"
                  << written;
        return 1;
    }
    std::cerr << "usage: " << argv[0] << " [--check FILE]\n";
    return 2;
}
