#include "core/counters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#include "core/die.h"

namespace core {

namespace {

// Merges the call operators of several lambdas so that std::visit picks one by overload
// resolution. A lambda naming its exact type beats the generic auto* one, which thus receives just
// the pointer kinds not listed beside it.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// printf's %g: at most 6 significant digits, exponent form below 1e-4 and from 1e6.
std::string generalFloat(double v) {
  // Wide enough for the longest finite result: "-1.79769e+308" has 13 characters.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A float written as its shortest decimal form rather than as the widened double.
Json floatJson(float v) {
  // Widening 0.1f directly would give 0.10000000149011612; its shortest text "0.1" parsed as a
  // double prints as 0.1 again.
  std::string s = fmt::format("{}", v);
  return Json(std::strtod(s.c_str(), nullptr));
}

// False when nothing is stored and for any value that is not a string, a stored 0 included.
bool holdsEmptyText(const std::optional<Json>& v) {
  return v && v->is_string() && v->get_ref<const std::string&>().empty();
}

// Labels written into a name: base {"k": "v", ...}.
// Labels (already checked to be in pairs) written into a name, in the order
// given: base {"k": "v", ...}.
std::string nameWithLabels(const std::string& base, const std::vector<std::string>& labels) {
  if (labels.empty()) return base;
  std::string out = base + " {";
  for (size_t i = 0; i + 1 < labels.size(); i += 2) {
    if (i > 0) out += ", ";
    // dump quotes and escapes both parts: base "rx" with labels port, 0 becomes rx {"port": "0"}.
    out += Json(labels[i]).dump() + ": " + Json(labels[i + 1]).dump();
  }
  return out + "}";
}

// An odd count would read past the end in the loop, so it is refused first. When a key occurs
// twice the later value wins here, while nameWithLabels writes both.
std::map<std::string, std::string> labelPairs(const std::vector<std::string>& labels) {
  if (labels.size() % 2 != 0) detail::Die("counter labels must be in pairs");
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < labels.size(); i += 2) m[labels[i]] = labels[i + 1];
  return m;
}

// Inserting in the map's order keeps the keys sorted even if Json preserves insertion order. The
// values are moved out of the map.
Json sortedObject(std::map<std::string, Json>&& m) {
  Json out = Json::object();
  for (auto& [k, v] : m) out[k] = std::move(v);
  return out;
}

Json labelsJson(const std::map<std::string, std::string>& labels) {
  Json out = Json::object();
  for (const auto& [k, v] : labels) out[k] = v;
  return out;
}

}  // namespace

// ---- AtomicValue ----

void AtomicValue::Store(Json v) {
  base::MutexLock lock(mu_);
  v_ = std::move(v);
}

// Returns a copy made under the lock, so the caller can inspect it while another thread stores a
// new value. Empty when there is no value.
std::optional<Json> AtomicValue::Load() const {
  base::MutexLock lock(mu_);
  return v_;
}

// ---- CCounterRec ----

bool CCounterRec::IsZero() const {
  // An unset reference does not count as zero, and an AtomicValue does so just when it holds an
  // empty string. A function is called to find out.
  return std::visit(Overloaded{
                        [](std::monostate) { return false; },
                        [](std::string* p) { return p->empty(); },
                        [](std::atomic<uint64_t>* p) { return p->load() == 0; },
                        [](AtomicValue* p) { return holdsEmptyText(p->Load()); },
                        [](const CounterRef::Fn& f) { return f() == 0; },
                        [](auto* p) { return *p == 0; },
                    },
                    Counter.kind());
}

// Decided by the kind of reference alone: an AtomicValue is not numeric even while it holds a
// number.
bool CCounterRec::IsNumeric() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return false; },
                        [](std::string*) { return false; },
                        [](AtomicValue*) { return false; },
                        [](const CounterRef::Fn&) { return true; },
                        [](auto*) { return true; },
                    },
                    Counter.kind());
}

std::string CCounterRec::GetValAsString() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string("N/A"); },
                        [](uint64_t* p) { return std::to_string(*p); },
                        [](uint32_t* p) { return std::to_string(*p); },
                        [](float* p) { return generalFloat(*p); },
                        [](double* p) { return generalFloat(*p); },
                        [](std::string* p) { return *p; },
                        [](std::atomic<uint64_t>* p) { return std::to_string(p->load()); },
                        [](AtomicValue* p) {
                          // Loaded once, so that the test and the text below use the same value. A
                          // string is returned without quotes, anything else as its JSON text.
                          std::optional<Json> v = p->Load();
                          if (!v) return std::string("<nil>");
                          return v->is_string() ? v->get<std::string>() : v->dump();
                        },
                        [](const CounterRef::Fn& f) { return std::to_string(f()); },
                    },
                    Counter.kind());
}

void CCounterRec::ClearValue() {
  // Records marked NoClear or Live keep their value, whatever their kind.
  if (NoClear || Live) return;
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [](const CounterRef::Fn&) {},
                 [](std::string* p) { p->clear(); },
                 [](std::atomic<uint64_t>* p) { p->store(0); },
                 [](AtomicValue* p) {
                   // Only text is emptied; a number or an object stays, and an unset value stays
                   // unset.
                   std::optional<Json> v = p->Load();
                   if (v && v->is_string()) p->Store(Json(""));
                 },
                 [](auto* p) { *p = 0; },
             },
             Counter.kind());
}

// An unset reference and an AtomicValue without a value both become JSON null. A float goes
// through floatJson; a double takes the generic branch unchanged.
Json CCounterRec::Value() const {
  return std::visit(Overloaded{
                        [](std::monostate) { return Json(); },
                        [](float* p) { return floatJson(*p); },
                        [](std::string* p) { return Json(*p); },
                        [](std::atomic<uint64_t>* p) { return Json(p->load()); },
                        [](AtomicValue* p) { return p->Load().value_or(Json()); },
                        [](const CounterRef::Fn& f) { return Json(f()); },
                        [](auto* p) { return Json(*p); },
                    },
                    Counter.kind());
}

void CCounterRec::Dump(bool zero, std::ostream& os) const {
  if (!zero && !IsValid()) return;
  std::string val = GetValAsString();
  // The widths are minimums, so a long name or value lengthens the line; this first call only
  // measures it. For name "rx" and value "5" it gives 30 + 3 + 10 + 2 = 45. The buffer has one
  // byte more for the terminating zero, which pop_back removes.
  int n = std::snprintf(nullptr, 0, "%-30s : %10s \n", Name.c_str(), val.c_str());
  std::string line(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(line.data(), line.size(), "%-30s : %10s \n", Name.c_str(), val.c_str());
  line.pop_back();
  os << line;
}

// The pair that starts with a string makes this an object, such as {"cnt":5}, not an array.
Json CCounterRec::MarshalValue() const { return Json{{"cnt", Value()}}; }

// Describes the record only; the current value is not part of the result.
Json CCounterRec::MarshalMetaAndVal() const {
  Json j = Json::object();
  j["name"] = Name;
  j["help"] = Help;
  j["unit"] = Unit;
  j["no_clear"] = NoClear;
  j["zero"] = DumpZero;
  j["info"] = Info;
  j["skip_obs"] = SkipObs;
  return j;
}

// ---- CCounterDb ----

CCounterDb::CCounterDb(std::string baseName, const std::vector<std::string>& labels)
    : baseName_(std::move(baseName)), labels_(labelPairs(labels)) {
  // The name keeps the labels in the order given, unlike labels_, which is sorted by key. It is
  // built after labelPairs has checked that they are in pairs.
  name_ = nameWithLabels(baseName_, labels);
}

std::vector<std::string> CCounterDb::Names() const {
  std::vector<std::string> out;
  out.reserve(vec_.size());
  for (const auto& r : vec_) out.push_back(r.Name);
  return out;
}

CCounterDb& CCounterDb::Add(std::initializer_list<CCounterRec> recs) {
  // Elements of an initializer list are const, so they are copied into a vector that the other
  // overload can move from.
  return Add(std::vector<CCounterRec>(recs));
}

CCounterDb& CCounterDb::Add(std::vector<CCounterRec> recs) {
  // The names are checked before any record is moved into vec_. A name repeated within recs is
  // caught as well as one added earlier.
  for (const auto& r : recs) {
    if (!validator_.insert(r.Name).second) {
      detail::Die(fmt::format("same counter '{}' is added twice to db '{}'", r.Name, name_));
    }
  }
  // Each Add sets the target back to all, so SetExportTarget must come after the last Add.
  exportTarget_ = kAllExportTargets;
  for (auto& r : recs) vec_.push_back(std::move(r));
  return *this;
}

// These records are kept apart from vec_: MarshalValuesObs reads them, while Dump, ClearValues and
// the metadata leave them out. Names are not checked here; of two equal ones, marshal keeps the
// later value.
CCounterDb& CCounterDb::AddObs(std::vector<CCounterRec> recs) {
  for (auto& r : recs) vecObs_.push_back(std::move(r));
  return *this;
}

CCounterDb& CCounterDb::SetIOpt(CCounterOp* op) {
  // Only the pointer is kept, so op must stay valid for as long as the database may call it; null
  // turns the hook off.
  iOpt_ = op;
  return *this;
}

CCounterDb& CCounterDb::SetExportTarget(CountersExportTarget mask) {
  exportTarget_ = mask;
  return *this;
}

void CCounterDb::PreUpdate() {
  if (iOpt_ != nullptr) iOpt_->PreUpdate();
}

void CCounterDb::ClearValues() {
  // Runs first, so that whatever the hook writes into the records is cleared with them.
  PreUpdate();
  for (auto& r : vec_) r.ClearValue();
}

Json CCounterDb::marshal(const std::vector<CCounterRec>& recs, bool zero) {
  // The hook must run before the loop, since both the IsValid test and the value read what it may
  // have refreshed.
  PreUpdate();
  std::map<std::string, Json> m;
  for (const auto& r : recs) {
    if (!zero && !r.IsValid()) continue;
    m[r.Name] = r.Value();
  }
  return sortedObject(std::move(m));
}

Json CCounterDb::MarshalValues(bool zero) { return marshal(vec_, zero); }
Json CCounterDb::MarshalValuesObs(bool zero) { return marshal(vecObs_, zero); }

// The records appear in the order they were added. No value is read, so the hook is not run.
Json CCounterDb::MarshalMetaJson() const {
  Json meta = Json::array();
  for (const auto& r : vec_) meta.push_back(r.MarshalMetaAndVal());
  Json j = Json::object();
  j["name"] = name_;
  j["meta"] = std::move(meta);
  j["BaseName"] = baseName_;
  j["Labels"] = labelsJson(labels_);
  return j;
}

void CCounterDb::Dump(bool zero, std::ostream& os) {
  os << " counters db: " << name_ << "\n";
  PreUpdate();
  for (const auto& r : vec_) r.Dump(zero, os);
  os << " ===\n";
}

std::string CCounterDb::String() { return MarshalValues(false).dump(); }

std::shared_ptr<CCounterDb> NewCCounterDb(std::string baseName, const std::vector<std::string>& labels) {
  return std::make_shared<CCounterDb>(std::move(baseName), labels);
}

std::shared_ptr<CCounterDb> NewCCounterDb(std::string baseName, std::initializer_list<CCounterRec> recs) {
  auto db = NewCCounterDb(std::move(baseName));
  db->Add(recs);
  return db;
}

// ---- ApiCntParams ----

void from_json(const nlohmann::json& j, ApiCntParams& p) {
  // Resets a reused p, so that members absent from j do not keep their earlier values; null
  // parameters then mean all defaults.
  p = ApiCntParams{};
  if (j.is_null()) return;
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "params must be an object", &j);
  // A missing or null member keeps its default (false, no mask).
  auto member = [&j](const char* key, auto& out) {
    auto it = j.find(key);
    // get_to throws on a wrong type, so "zero": 1 is refused rather than taken as true. Members
    // read before the throw stay set in p.
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  member("meta", p.meta);
  member("zero", p.zero);
  member("mask", p.mask);
  member("clear", p.clear);
}

// ---- CCounterDbVec ----

CCounterDbVec::CCounterDbVec(std::string baseName, const std::vector<std::string>& labels)
    : baseName_(std::move(baseName)), labels_(labelPairs(labels)) {
  name_ = nameWithLabels(baseName_, labels);
}

CCounterDbVec& CCounterDbVec::Add(std::shared_ptr<CCounterDb> db) {
  // The full name counts, labels included, so databases with one base name but different labels
  // can stand side by side.
  if (!validator_.insert(db->Name()).second) {
    detail::Die(fmt::format(" same key is added twice {} to {}", db->Name(), name_));
  }
  vec_.push_back(std::move(db));
  return *this;
}

CCounterDbVec& CCounterDbVec::AddVec(const CCounterDbVec& other) {
  // Copy first: `other` may be this vector.
  std::vector<std::shared_ptr<CCounterDb>> dbs = other.vec_;
  // The databases are shared with `other`, not copied. A name present in both vectors is refused
  // by Add.
  for (auto& db : dbs) Add(std::move(db));
  return *this;
}

void CCounterDbVec::Remove(const std::string& name) {
  // An unknown name is ignored. Erasing it here as well lets a database of that name be added
  // again later.
  if (validator_.erase(name) == 0) return;
  auto it = std::find_if(vec_.begin(), vec_.end(), [&](const auto& db) { return db->Name() == name; });
  if (it != vec_.end()) vec_.erase(it);
}

// Copies the list but shares the databases: clearing values through the clone clears the
// original's counters, while a later Add or Remove affects one list only.
std::shared_ptr<CCounterDbVec> CCounterDbVec::Clone() const { return std::make_shared<CCounterDbVec>(*this); }

void CCounterDbVec::ClearValues() {
  for (auto& db : vec_) db->ClearValues();
}

CCounterDbVec& CCounterDbVec::SetExportTarget(CountersExportTarget mask) {
  exportTarget_ = mask;
  return *this;
}

Json CCounterDbVec::MarshalValues(bool zero) {
  std::map<std::string, Json> m;
  for (auto& db : vec_) {
    Json vals = db->MarshalValues(zero);
    // A database that yields no values is left out instead of appearing as an empty object.
    if (!vals.empty()) m[db->Name()] = std::move(vals);
  }
  return sortedObject(std::move(m));
}

Json CCounterDbVec::MarshalValuesMask(bool zero, const std::vector<std::string>& names) {
  std::map<std::string, Json> m;
  for (auto& db : vec_) {
    // The mask must give full names, labels included; a name that matches no database is ignored.
    if (std::find(names.begin(), names.end(), db->Name()) == names.end()) continue;
    Json vals = db->MarshalValues(zero);
    if (!vals.empty()) m[db->Name()] = std::move(vals);
  }
  return sortedObject(std::move(m));
}

Json CCounterDbVec::MarshalMetaJson() const {
  std::map<std::string, Json> m;
  // Unlike the value queries, this lists databases without any records too.
  for (const auto& db : vec_) m[db->Name()] = db->MarshalMetaJson();
  return sortedObject(std::move(m));
}

void CCounterDbVec::Dump(bool zero, std::ostream& os) {
  os << " counters " << name_ << " dbvec\n";
  for (auto& db : vec_) db->Dump(zero, os);
  os << " ===\n";
}

std::string CCounterDbVec::String() { return MarshalValues(false).dump(); }

std::optional<Json> CCounterDbVec::GeneralCounters(const ApiCntParams& p) {
  // The order sets the precedence: clear wins over meta, and meta over mask. A request with both
  // clear and meta therefore clears and returns no JSON. An empty mask selects every database.
  if (p.clear) {
    ClearValues();
    return std::nullopt;
  }
  if (p.meta) return MarshalMetaJson();
  if (!p.mask.empty()) return MarshalValuesMask(p.zero, p.mask);
  return MarshalValues(p.zero);
}

std::shared_ptr<CCounterDbVec> NewCCounterDbVec(std::string baseName,
                                                const std::vector<std::string>& labels) {
  return std::make_shared<CCounterDbVec>(std::move(baseName), labels);
}

}  // namespace core
