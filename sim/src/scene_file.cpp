// Scene files: a small JSON reader of the simulator's own (objects, arrays, numbers, strings,
// booleans), enough for scene descriptions.
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "nerio2_sim/scene.h"

namespace nerio2sim {

namespace {

// Declared ahead because Json holds a vector of JsonMember while JsonMember holds a Json.
struct JsonMember;

// type tells which of the fields holds the value; the others keep their defaults. A fresh Json is
// already null, which is why value() assigns nothing for that word.
struct Json {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    // A named member type rather than std::pair: a pair may not hold Json while Json is
    // still incomplete, a vector may.
    std::vector<JsonMember> obj;
};

// Members stay in file order and a repeated key is stored twice, so for plain values the later one
// wins when the readers walk obj.
struct JsonMember {
    std::string key;
    Json value;
};

// Recursive descent over the text with i_ as the one cursor. Neither i_ nor err_ is reset, so a
// Reader serves for a single parse().
class Reader {
  public:
    explicit Reader(const std::string& t) : t_(t) {}
    // The reported offset is where the cursor stopped. After the first value only whitespace and
    // comment lines may follow: "{} x" fails at offset 3.
    bool parse(Json& out, std::string& err) {
        if (!value(out, 0)) {
            err = err_ + " at offset " + std::to_string(i_);
            return false;
        }
        ws();
        if (i_ != t_.size()) {
            err = "unexpected text after the scene at offset " + std::to_string(i_);
            return false;
        }
        return true;
    }

  private:
    // A comment is skipped up to its newline, which the next pass takes as whitespace. The cast is
    // needed because isspace() is undefined for negative char values.
    void ws() {
        while (i_ < t_.size()) {
            if (std::isspace(static_cast<unsigned char>(t_[i_]))) {
                ++i_;
            } else if (t_.compare(i_, 2, "//") == 0) {  // comment lines are allowed
                while (i_ < t_.size() && t_[i_] != '\n') ++i_;
            } else {
                break;
            }
        }
    }
    bool fail(const char* m) {
        err_ = m;
        return false;
    }
    // Needs a fresh Json, since strings and lists are appended to. The limit bounds the recursion
    // through array() and object(): the root has depth 0, a value at depth 32 is still read and
    // one at 33 fails.
    bool value(Json& v, int depth) {
        if (depth > 32) return fail("nesting too deep");
        ws();
        if (i_ >= t_.size()) return fail("unexpected end");
        const char c = t_[i_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.type = Json::Type::string;
            return string(v.str);
        }
        // compare() shortens its range at the end of the text, so a cut-off word simply does not
        // match. Letters right after the word are left for the caller to reject.
        if (t_.compare(i_, 4, "true") == 0 || t_.compare(i_, 5, "false") == 0) {
            v.type = Json::Type::boolean;
            v.b = t_[i_] == 't';
            i_ += v.b ? 4 : 5;
            return true;
        }
        if (t_.compare(i_, 4, "null") == 0) {
            i_ += 4;
            return true;
        }
        // c_str() ends in a null character, so strtod() cannot run past the text. If end has not
        // moved, no number stood here.
        const char* begin = t_.c_str() + i_;
        char* end = nullptr;
        v.num = std::strtod(begin, &end);
        if (end == begin) return fail("expected a value");
        v.type = Json::Type::number;
        i_ += static_cast<size_t>(end - begin);
        return true;
    }
    // Starts with the cursor on the opening quote and leaves it after the closing one. A backslash
    // is dropped and the next character kept as it is, so \" gives a quote and \n gives the letter
    // n.
    bool string(std::string& s) {
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') {
            if (t_[i_] == '\\' && i_ + 1 < t_.size()) ++i_;
            s.push_back(t_[i_++]);
        }
        if (i_ >= t_.size()) return fail("unterminated string");
        ++i_;
        return true;
    }
    // The empty list is settled first, because the loop demands a value after the bracket and
    // after a comma. "[1,]" therefore fails with "expected a value".
    bool array(Json& v, int depth) {
        v.type = Json::Type::array;
        ++i_;
        ws();
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            Json e;
            if (!value(e, depth + 1)) return false;
            v.arr.push_back(std::move(e));
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    // Built like array(), with a key and a colon ahead of the value. A comma right before the
    // closing brace fails with "expected a key".
    bool object(Json& v, int depth) {
        v.type = Json::Type::object;
        ++i_;
        ws();
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            ws();
            if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a key");
            std::string key;
            if (!string(key)) return false;
            ws();
            if (i_ >= t_.size() || t_[i_] != ':') return fail("expected :");
            ++i_;
            Json e;
            if (!value(e, depth + 1)) return false;
            v.obj.push_back(JsonMember{std::move(key), std::move(e)});
            ws();
            if (i_ < t_.size() && t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            return fail("expected , or }");
        }
    }

    // A reference, not a copy, so the text must outlive the Reader.
    const std::string& t_;
    size_t i_ = 0;
    std::string err_;
};

bool number(const Json& v, const std::string& key, double& out, std::string& err) {
    if (v.type != Json::Type::number) {
        err = "\"" + key + "\" must be a number";
        return false;
    }
    out = v.num;
    return true;
}

// The outputs are assigned before their order is checked, so on false the caller has to drop them.
bool pair_of(const Json& v, const std::string& key, double& a, double& b, std::string& err) {
    if (v.type != Json::Type::array || v.arr.size() != 2 || v.arr[0].type != Json::Type::number ||
        v.arr[1].type != Json::Type::number) {
        err = "\"" + key + "\" must be [low, high]";
        return false;
    }
    a = v.arr[0].num;
    b = v.arr[1].num;
    // Written as a negation so that a NaN, which compares false with anything, is refused along
    // with equal or reversed bounds such as [5, 5].
    if (!(a < b)) {
        err = "\"" + key + "\" needs low < high";
        return false;
    }
    return true;
}

bool expect_object(const Json& v, const char* what, std::string& err) {
    if (v.type == Json::Type::object) return true;
    err = std::string(what) + " must be an object";
    return false;
}

// "h_end" may be left out and then keeps the value a new Box has. An unknown key is an error, so a
// misspelt one cannot pass unnoticed.
bool read_box(const Json& v, Box& b, std::string& err) {
    if (!expect_object(v, "a box", err)) return false;
    bool have_x = false, have_t = false, have_h = false;
    for (const auto& [k, e] : v.obj) {
        bool ok = true;
        if (k == "x") {
            ok = pair_of(e, k, b.x0, b.x1, err);
            have_x = true;
        } else if (k == "t") {
            ok = pair_of(e, k, b.t0, b.t1, err);
            have_t = true;
        } else if (k == "h") {
            ok = number(e, k, b.h, err);
            have_h = true;
        } else if (k == "h_end") {
            ok = number(e, k, b.h_end, err);
        } else {
            err = "unknown box key \"" + k + "\"";
            return false;
        }
        if (!ok) return false;
    }
    if (!have_x || !have_t || !have_h) {
        err = "a box needs \"x\", \"t\" and \"h\"";
        return false;
    }
    return true;
}

// Left-out keys keep the StackSpec defaults, so the sizes are checked once the loop is done.
// Counts are cut to whole numbers: "cols" 2.9 gives 2, while 0.5 gives 0 and is refused.
bool read_stack(const Json& v, StackSpec& s, std::string& err) {
    if (!expect_object(v, "\"stack\"", err)) return false;
    for (const auto& [k, e] : v.obj) {
        double d = 0;
        if (!number(e, k, d, err)) return false;
        if (k == "l")
            s.l = d;
        else if (k == "w")
            s.w = d;
        else if (k == "h")
            s.h = d;
        else if (k == "cols")
            s.cols = static_cast<int>(d);
        else if (k == "rows")
            s.rows = static_cast<int>(d);
        else if (k == "layers")
            s.full_layers = static_cast<int>(d);
        else if (k == "top")
            s.top_boxes = static_cast<int>(d);
        else if (k == "x_center")
            s.x_center = d;
        else if (k == "t_start")
            s.t_start = d;
        else {
            err = "unknown stack key \"" + k + "\"";
            return false;
        }
    }
    if (s.l <= 0 || s.w <= 0 || s.h <= 0 || s.cols < 1 || s.rows < 1 || s.full_layers < 0 ||
        s.top_boxes < 0) {
        err = "stack sizes must be positive";
        return false;
    }
    return true;
}

bool read_effects(const Json& v, Effects& fx, std::string& err) {
    if (!expect_object(v, "\"effects\"", err)) return false;
    for (const auto& [k, e] : v.obj) {
        // Taken before the number check because its value is a pair. Giving a strip also switches
        // reflective on; there is no key for that flag.
        if (k == "strip") {
            if (!pair_of(e, k, fx.strip_x0, fx.strip_x1, err)) return false;
            fx.reflective = true;
            continue;
        }
        double d = 0;
        if (!number(e, k, d, err)) return false;
        if (k == "noise_mm")
            fx.noise_mm = d;
        else if (k == "loss_prob")
            fx.loss_prob = d;
        else if (k == "loss_burst")
            fx.loss_burst = static_cast<int>(d);
        else if (k == "smear_prob")
            fx.smear_prob = d;
        else if (k == "smear_edge_mm")
            fx.smear_edge_mm = d;
        else if (k == "near_prob")
            fx.near_prob = d;
        else {
            err = "unknown effects key \"" + k + "\"";
            return false;
        }
    }
    return true;
}

// A scene file's members read so far that are not part of the Scene itself yet.
struct SceneMembers {
    // True once the file gives a "name", even an empty one, which finish_scene() then leaves
    // alone.
    bool named = false;
    // Held back until the members are read, so that add_stack() gets the Scene they produce
    // whatever their order. A second "stack" replaces the first.
    std::optional<StackSpec> stack;
};

// A "preset" member is the base the other members change, wherever it stands.
bool start_from_preset(const Json& root, Scene& s, std::string& err) {
    for (const auto& [k, e] : root.obj) {
        if (k == "preset") {
            // A value that is not a string becomes nullopt and ends in the same error as an
            // unknown name.
            auto p = e.type == Json::Type::string ? preset(e.str) : std::nullopt;
            if (!p) {
                err = "unknown preset in \"preset\"";
                return false;
            }
            // Replaces the whole Scene, which is why this pass runs before the other members are
            // applied.
            s = *p;
        }
    }
    return true;
}

// Drops the profile a preset brought along before adding rows, so the two are not mixed. An empty
// list is accepted and leaves no profile.
bool read_profile(const Json& e, Motion& motion, std::string& err) {
    if (e.type != Json::Type::array) {
        err = "\"profile\" must be a list of [ms, mm]";
        return false;
    }
    motion.profile.clear();
    for (const auto& row : e.arr) {
        if (row.type != Json::Type::array || row.arr.size() != 2 ||
            row.arr[0].type != Json::Type::number || row.arr[1].type != Json::Type::number) {
            err = "\"profile\" rows must be [ms, mm]";
            return false;
        }
        // Times must rise strictly, judged against the row before: 0, 100, 100 fails at the third
        // row.
        if (!motion.profile.empty() && row.arr[0].num <= motion.profile.back().first) {
            err = "\"profile\" times must increase";
            return false;
        }
        motion.profile.emplace_back(row.arr[0].num, row.arr[1].num);
    }
    return true;
}

// Appends without clearing, unlike read_profile(), so a file adds its boxes to those of its
// preset.
bool read_boxes(const Json& e, std::vector<Box>& boxes, std::string& err) {
    if (e.type != Json::Type::array) {
        err = "\"boxes\" must be a list";
        return false;
    }
    for (const auto& bj : e.arr) {
        Box b;
        if (!read_box(bj, b, err)) return false;
        boxes.push_back(b);
    }
    return true;
}

bool read_scene_member(const std::string& k, const Json& e, Scene& s, SceneMembers& m,
                       std::string& err) {
    // Already applied by start_from_preset(); accepted here so that it does not count as an
    // unknown key.
    if (k == "preset") return true;
    if (k == "name" || k == "description" || k == "kind") {
        if (e.type != Json::Type::string) {
            err = "\"" + k + "\" must be a string";
            return false;
        }
        (k == "name" ? s.name : k == "kind" ? s.kind : s.description) = e.str;
        m.named = m.named || k == "name";
        return true;
    }
    if (k == "floor") return number(e, k, s.floor_mm, err);
    if (k == "max_range") return number(e, k, s.max_range_mm, err);
    if (k == "speed") {
        const bool ok = number(e, k, s.motion.speed_mm_s, err);
        // A plain speed cancels the profile read or inherited so far. In a file with both, "speed"
        // after "profile" removes the profile, while the other order keeps it.
        s.motion.profile.clear();
        return ok;
    }
    if (k == "loop_ms") return number(e, k, s.loop_ms, err);
    if (k == "clock_offset_ms") return number(e, k, s.clock_offset_ms, err);
    if (k == "profile") return read_profile(e, s.motion, err);
    if (k == "boxes") return read_boxes(e, s.boxes, err);
    if (k == "stack") {
        StackSpec st;
        const bool ok = read_stack(e, st, err);
        m.stack = st;
        return ok;
    }
    if (k == "effects") return read_effects(e, s.effects, err);
    err = "unknown scene key \"" + k + "\"";
    return false;
}

// Adds the stack, names the scene and checks what only the whole scene can show.
bool finish_scene(Scene& s, const SceneMembers& m, std::string& err) {
    // Comes before the height check, so boxes that add_stack() puts into the scene are checked
    // too.
    if (m.stack) {
        add_stack(s, *m.stack);
        if (s.kind == "custom") s.kind = "stack";
    }
    // Reached without a name from either the preset or the file.
    if (!m.named && s.name.empty()) s.name = "custom";
    if (s.floor_mm <= 0) {
        err = "\"floor\" must be above 0";
        return false;
    }
    // Both bounds are strict for h: with a floor of 1000, heights 0 and 1000 are refused. h_end is
    // checked against the floor alone.
    for (const auto& b : s.boxes) {
        if (b.h <= 0 || b.h >= s.floor_mm || b.h_end >= s.floor_mm) {
            err = "box heights must lie between 0 and the floor depth";
            return false;
        }
    }
    return true;
}

}  // namespace

// Works in three passes: preset, members in file order, then the checks on the whole. They act on
// a local Scene, so out stays unchanged on failure.
bool parse_scene_json(const std::string& text, Scene& out, std::string& err) {
    Json root;
    if (!Reader(text).parse(root, err)) return false;
    if (root.type != Json::Type::object) {
        err = "a scene must be a JSON object";
        return false;
    }
    Scene s;
    if (!start_from_preset(root, s, err)) return false;
    SceneMembers m;
    for (const auto& [k, e] : root.obj) {
        if (!read_scene_member(k, e, s, m, err)) return false;
    }
    if (!finish_scene(s, m, err)) return false;
    out = std::move(s);
    return true;
}

// Binary mode keeps line ends as they are, so the offsets in error messages count the file's real
// bytes.
bool load_scene_file(const std::string& path, Scene& out, std::string& err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "no preset and no readable scene file named " + path;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!parse_scene_json(ss.str(), out, err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

}  // namespace nerio2sim
