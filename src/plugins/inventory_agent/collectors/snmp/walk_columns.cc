// BulkWalkColumns: many columns of one table (and scalars) in one GETBULK per pass.
//
// A GETBULK answer holds the non-repeaters' varbinds, then repetition 1 of every
// requested column, repetition 2, and so on: the varbind at repeater position p
// is the successor chain of the request's column p mod n. Each varbind is
// therefore judged only against the column whose request produced it. A column
// whose chain leaves its subtree (or hits an exception) is finished; the rows
// of a neighbouring column that an exhausted column's chain runs into are that
// neighbour's rows, which its own chain in the same answer already carries, so
// they are never taken from the wrong position. A name that does not pass the
// column's previous name fails the walk, as net-snmp's walkers do.
#include <fmt/format.h>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/oid_util.h"

namespace inventory_agent::collectors::snmp {

namespace {

constexpr int32_t kTooBig = 1;

std::string_view stripZeroInstance(std::string_view root) {
  root = StripLeadingDot(root);
  if (root.ends_with(".0")) root.remove_suffix(2);
  return root;
}

base::Error columnError(std::string_view root, const base::Error& err) {
  return base::Wrapf(err, "snmp: BulkWalkColumns: {}: {}", root, err);
}

}  // namespace

struct Client::ColumnState {
  const Column* col;
  std::string prefix;         // root without leading dot, then "."
  std::string cursor;         // greatest name delivered so far (initially the root)
  std::string requestCursor;  // the cursor this pass's request asked from
  int64_t seen = 0;
  bool done = false;
};

base::Error Client::BulkWalkColumns(const base::Context& ctx, const std::vector<Column>& columns) {
  std::vector<const Column*> scalars, repeaters;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    if (c.Root.empty()) return base::Errorf("snmp: BulkWalkColumns: column {}: Root is required", i);
    if (!c.Handle)
      return base::Errorf("snmp: BulkWalkColumns: column {} ({}): Handle is required", i, c.Root);
    (c.IsNonRepeater ? scalars : repeaters).push_back(&c);
  }

  if (cfg_.MaxRepeatingOidsPerPdu == 1) {
    if (base::Error err = fetchScalars(ctx, scalars); !err.ok()) return err;
    for (const Column* c : repeaters) {
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      if (base::Error err = BulkWalk(ctx, c->Root, c->Handle); !err.ok()) return columnError(c->Root, err);
    }
    return {};
  }
  if (repeaters.empty()) return fetchScalars(ctx, scalars);

  // One max-repetitions value for the whole call: a TooBig answer halves it for
  // every later pass and batch too.
  int maxReps = maxRepetitions();
  const size_t perBatch = static_cast<size_t>(cfg_.MaxRepeatingOidsPerPdu);
  for (size_t start = 0; start < repeaters.size(); start += perBatch) {
    if (base::Error err = ctx.Err(); !err.ok()) return err;
    std::vector<const Column*> batch(
        repeaters.begin() + static_cast<std::ptrdiff_t>(start),
        repeaters.begin() + static_cast<std::ptrdiff_t>(std::min(repeaters.size(), start + perBatch)));
    static const std::vector<const Column*> kNone;
    base::Error err = runBatch(ctx, batch, start == 0 ? scalars : kNone, maxReps);
    if (!err.ok())
      return base::Wrapf(err, "snmp: BulkWalkColumns: batch starting at {}: {}", batch[0]->Root, err);
  }
  return {};
}

base::Error Client::fetchScalars(const base::Context& ctx, const std::vector<const Column*>& scalars) {
  if (scalars.empty()) return {};
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  std::vector<std::string> oids;
  oids.reserve(scalars.size());
  for (const Column* c : scalars) oids.push_back(c->Root);
  auto got = Get(ctx, oids);
  if (!got.ok()) return columnError(scalars[0]->Root, got.error());
  for (const Varbind& vb : *got) {
    for (const Column* c : scalars) {
      if (StripLeadingDot(vb.Name) != StripLeadingDot(c->Root)) continue;
      if (base::Error err = c->Handle(vb); !err.ok()) return columnError(c->Root, err);
      break;
    }
  }
  return {};
}

base::Error Client::deliver(ColumnState& col, const Varbind& vb) {
  if (cfg_.MaxOidsPerWalk > 0 && ++col.seen > cfg_.MaxOidsPerWalk) {
    return base::Error::Wrap(
        ErrWalkLimitExceeded,
        fmt::format("{}: oid={} cap={}", ErrWalkLimitExceeded.message(), col.col->Root, cfg_.MaxOidsPerWalk));
  }
  ++oidsRecv_;
  bytesRecv_ += kBytesPerOid;
  if (base::Error err = col.col->Handle(vb); !err.ok()) return err;
  if (OidLess(col.cursor, vb.Name)) col.cursor = StripLeadingDot(vb.Name);
  return {};
}

base::Error Client::runBatch(const base::Context& ctx, const std::vector<const Column*>& columns,
                             const std::vector<const Column*>& scalars, int& maxReps) {
  if (columns.empty()) return {};
  if (base::Error err = checkRequestCap(); !err.ok()) return err;
  ++requests_;

  std::vector<ColumnState> states;
  states.reserve(columns.size());
  for (const Column* c : columns) {
    std::string root(StripLeadingDot(c->Root));
    states.push_back(ColumnState{c, root + ".", root, root});
  }

  bool firstPass = true;
  std::vector<ColumnState*> active;
  std::vector<std::string> oids;
  for (;;) {
    active.clear();
    oids.clear();
    const size_t nonRepeaters = firstPass ? scalars.size() : 0;
    if (firstPass) {
      for (const Column* s : scalars) oids.emplace_back(stripZeroInstance(s->Root));
    }
    for (ColumnState& s : states) {
      if (s.done) continue;
      s.requestCursor = s.cursor;
      active.push_back(&s);
      oids.push_back(s.cursor);
    }
    if (active.empty()) break;

    base::Result<SnmpPacket> resp =
        sendBulk(ctx, oids, static_cast<uint8_t>(nonRepeaters), static_cast<uint32_t>(maxReps));
    while (resp.ok() && resp->ErrorStatus == kTooBig && maxReps >= 2) {
      maxReps /= 2;
      resp = sendBulk(ctx, oids, static_cast<uint8_t>(nonRepeaters), static_cast<uint32_t>(maxReps));
    }
    if (!resp.ok()) return resp.error();
    if (resp->ErrorStatus != 0) {
      return ProtocolError{"BulkWalkColumns", resp->ErrorStatus, resp->ErrorIndex}.ToError();
    }
    const std::vector<Varbind>& vbs = resp->Varbinds;
    if (vbs.empty()) break;

    for (size_t i = 0; i < nonRepeaters; ++i) {
      const Column& s = *scalars[i];
      base::Error err;
      if (i < vbs.size() && StripLeadingDot(vbs[i].Name) == StripLeadingDot(s.Root)) {
        err = s.Handle(vbs[i]);
      } else {
        err = s.Handle(Varbind{{}, s.Root, kTypeNoSuchInstance});
      }
      if (!err.ok()) return columnError(s.Root, err);
    }
    firstPass = false;
    // An agent short of room may answer the scalars alone; the columns then
    // start in the next pass.
    if (vbs.size() <= nonRepeaters) {
      if (nonRepeaters > 0) continue;
      break;
    }

    // Every repeater varbind either advances its column, finishes it or fails
    // the batch, so each pass makes progress and the loop ends.
    const size_t n = active.size();
    for (size_t p = nonRepeaters; p < vbs.size(); ++p) {
      if (base::Error err = ctx.Err(); !err.ok()) return err;
      ColumnState& col = *active[(p - nonRepeaters) % n];
      if (col.done) continue;
      const Varbind& vb = vbs[p];
      if (IsExceptionType(vb.Type)) {
        col.done = true;
        continue;
      }
      const std::string_view name = StripLeadingDot(vb.Name);
      if (name == col.requestCursor) return base::Errorf("snmp: walk OID not increasing: {}", vb.Name);
      if (!InSubtree(name, col.prefix)) {
        col.done = true;
        continue;
      }
      // Each column's chain must rise with every varbind, within an answer as
      // well as across passes: the cursor is the column's last delivered name.
      if (!OidLess(col.cursor, name)) return base::Errorf("snmp: walk OID not increasing: {}", vb.Name);
      if (base::Error err = deliver(col, vb); !err.ok()) return err;
    }
  }
  ++responses_;
  return {};
}

}  // namespace inventory_agent::collectors::snmp
