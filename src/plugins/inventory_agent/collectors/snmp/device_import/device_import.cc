/*
 * Performs one device import over a connected client and renders the response as JSON.
 * collectImport reads the identity first, then runs the enabled sections in a fixed order through
 * one helper that records pass or fail and stores each result. The new state starts as a copy of
 * the previous one, and successful cached sections replace their entries in it. Only a failed
 * identity read or an ended context puts an error in the outcome.
 */
#include "plugins/inventory_agent/collectors/snmp/device_import/device_import.h"

#include <chrono>

#include "plugins/inventory_agent/collectors/snmp/client.h"
#include "plugins/inventory_agent/collectors/snmp/device_import/sections.h"

namespace inventory_agent::collectors::snmp::device_import {
namespace {

constexpr std::string_view kPass = "pass";
constexpr std::string_view kFail = "fail";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sections 2 and 3 both fill `interfaces`: each brings its own members.
void combineDeviceInterfaces(std::optional<DeviceInterfaces>& into, const DeviceInterfaces& in) {
  // Starts from what an earlier section stored, so members the new record lacks survive.
  DeviceInterfaces out = into.value_or(DeviceInterfaces{});
  // Unlike the other members this is overwritten every time, so the section that runs last decides
  // it.
  out.ReadFromCache = in.ReadFromCache;
  if (in.IfTableLastChange != 0) out.IfTableLastChange = in.IfTableLastChange;
  auto take = [](auto& dst, const auto& src) {
    // An empty source never erases data: if the first record has aliases and the second has none,
    // the aliases stay.
    if (!src.empty()) dst = src;
  };
  take(out.IfPhysAddress, in.IfPhysAddress);
  take(out.IfType, in.IfType);
  take(out.IfName, in.IfName);
  take(out.IfAlias, in.IfAlias);
  take(out.IfDescr, in.IfDescr);
  take(out.IfSpeedBps, in.IfSpeedBps);
  take(out.IfStackTableKeys, in.IfStackTableKeys);
  take(out.IfStackStatus, in.IfStackStatus);
  into = std::move(out);
}

}  // namespace

ImportOutcome collectImport(const base::Context& ctx, RunnerClient& c, const DeviceImportConfig& cfg,
                            int64_t credentialId, const ImportState* prev, const std::string& target,
                            int64_t port, const SectionFailedFn& onFailed,
                            const SectionStartedFn& onStarted) {
  ImportOutcome out;
  DeviceImportResponse& resp = out.Response;
  resp.Target = target;
  // A port of 0, for example, is reported as 161.
  resp.Port = port < 1 ? kDefaultSnmpPort : port;
  resp.SampleTimestampMs = nowMs();
  resp.CredentialId = credentialId;
  // A section that is disabled, fails or is never reached thus keeps its old entry for the next
  // run.
  if (prev) out.State = *prev;
  DeviceImportStatus status;
  bool anyStatus = false;

  if (onStarted) onStarted("identity");
  base::Result<DeviceInfo> info = collectDeviceInfo(ctx, c);
  // Nothing else is tried without an identity; the outcome then carries the previous state
  // unchanged and no section status.
  if (!info.ok()) {
    out.Meta = c.Finalize(ClassifySnmpError(info.error()), info.error());
    out.Err = base::Wrapf(info.error(), "device_info: {}", info.error());
    return out;
  }
  resp.Info = std::move(*info);

  // Runs one enabled section: its record goes to `store` and "pass", or its
  // error to onFailed and "fail". Then false when the context has ended.
  auto section = [&](bool enabled, std::string_view feature, std::string& st, auto collect, auto store) {
    // True lets the chain go on to the next section; the status text stays untouched.
    if (!enabled) return true;
    if (onStarted) onStarted(feature);
    auto r = collect();
    // Set on failure too, so the status block appears once any section has been tried.
    anyStatus = true;
    if (r.ok()) {
      store(std::move(*r));
      st = kPass;
    } else {
      if (onFailed) onFailed(feature, r.error());
      st = kFail;
    }
    // A failed section does not stop the chain; only an ended context does.
    return ctx.Err().ok();
  };

  // The && chain runs the sections in the order written and stops after the first one that
  // finishes with the context ended. Extended interfaces come before interfaces, so where both
  // supply a member the latter wins in the merge.
  const bool live =
      section(
          cfg.DeviceQueryOidSupport, "oid_support", status.DeviceQueryOidSupport,
          [&] { return collectOidSupport(ctx, c); },
          [&](DeviceOidSupport v) { resp.OidSupport = std::move(v); }) &&
      section(
          cfg.DeviceQueryExtendedInterface, "extended_interfaces", status.DeviceQueryExtendedInterface,
          [&] { return collectExtendedInterfaces(ctx, c); },
          [&](const DeviceInterfaces& v) { combineDeviceInterfaces(resp.Interfaces, v); }) &&
      section(
          cfg.DeviceQueryInterfaces, "interfaces", status.DeviceQueryInterfaces,
          [&] { return collectInterfaces(ctx, c, out.State.Interfaces); },
          [&](Cached<DeviceInterfaces> r) {
            combineDeviceInterfaces(resp.Interfaces, r.Record);
            // Replaced only after a successful read; until then it is the previous entry that
            // collectInterfaces was given.
            out.State.Interfaces = std::move(r.Entry);
          }) &&
      section(
          cfg.DeviceQueryAddresses, "addresses", status.DeviceQueryAddresses,
          [&] { return collectIpAddresses(ctx, c); },
          [&](DeviceIpAddresses v) { resp.Addresses = std::move(v); }) &&
      section(
          cfg.DeviceQueryRoutes, "routes", status.DeviceQueryRoutes,
          [&] { return CollectDefaultRoutes(ctx, c); },
          [&](DeviceRoutingTable v) { resp.Routes = std::move(v); }) &&
      section(
          cfg.DeviceQueryDuplex, "duplex", status.DeviceQueryDuplex,
          [&] { return collectPortDuplexStatus(ctx, c); },
          [&](DevicePortDuplexStatus v) { resp.DuplexStatus = std::move(v); }) &&
      section(
          cfg.DeviceQueryVlans, "vlans", status.DeviceQueryVlans, [&] { return collectVlans(ctx, c); },
          [&](DeviceVlanState v) { resp.Vlans = std::move(v); }) &&
      section(
          cfg.DeviceQueryLags, "lags", status.DeviceQueryLags, [&] { return collectLags(ctx, c); },
          [&](DeviceLagState v) { resp.Lags = std::move(v); }) &&
      section(
          cfg.TopoQueryLldp, "lldp", status.TopoQueryLldp,
          [&] { return collectLldp(ctx, c, out.State.Lldp); },
          [&](Cached<DeviceLldpState> r) {
            resp.Lldp = std::move(r.Record);
            out.State.Lldp = std::move(r.Entry);
          }) &&
      section(
          cfg.TopoQueryCdp, "cdp", status.TopoQueryCdp, [&] { return collectCdp(ctx, c, out.State.Cdp); },
          [&](Cached<DeviceCdpState> r) {
            resp.Cdp = std::move(r.Record);
            out.State.Cdp = std::move(r.Entry);
          });

  // Done before the cancellation check, so a cancelled import still shows which sections ran.
  if (anyStatus) resp.Status = status;
  // This also catches a context that ended during the last section, even if that section passed.
  // The response keeps everything stored so far.
  if (!live) {
    const base::Error err = ctx.Err();
    out.Meta = c.Finalize(ClassifySnmpError(err), err);
    out.Err = err;
    return out;
  }
  // Failed sections do not change this status; they show only in resp.Status and through onFailed.
  out.Meta = c.Finalize(std::string(kQueryStatusOK), base::Error{});
  return out;
}

nlohmann::ordered_json ToJson(const DeviceImportResponse& r) {
  // Ordered JSON keeps insertion order, so the sequence of assignments below is the key order of
  // the report.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["target"] = r.Target;
  j["port"] = r.Port;
  j["sampleTimestampMs"] = r.SampleTimestampMs;
  if (r.CredentialId != 0) j["credentialId"] = r.CredentialId;
  if (!r.AdditionalCredentialIds.empty()) j["additionalCredentialIds"] = r.AdditionalCredentialIds;
  j["deviceInfo"] = ToJson(r.Info);
  auto opt = [&j](const char* key, const auto& v) {
    // An absent section leaves its key out instead of writing null.
    if (v) j[key] = ToJson(*v);
  };
  opt("status", r.Status);
  opt("interfaces", r.Interfaces);
  opt("addresses", r.Addresses);
  opt("lldp", r.Lldp);
  opt("cdp", r.Cdp);
  opt("routes", r.Routes);
  opt("duplexStatus", r.DuplexStatus);
  opt("vlans", r.Vlans);
  opt("lags", r.Lags);
  opt("oidSupport", r.OidSupport);
  // collectImport does not fill SnmpMeta but returns its metadata in ImportOutcome::Meta, so the
  // caller has to copy it over before this call.
  j["snmpMeta"] = QueryMetadataJson(r.SnmpMeta);
  return j;
}

}  // namespace inventory_agent::collectors::snmp::device_import
