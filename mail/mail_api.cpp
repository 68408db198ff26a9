// The "mail" route: the list, one message taken apart, and the actions
// compose, mark all read, delete all and delete.
#include <unistd.h>

#include <set>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/routes.h"
#include "mail/compose.h"
#include "mail/list_cache.h"
#include "mail/messages.h"
#include "mail/store.h"

namespace {

std::string readCompose(const Json& obj, ComposeReq& req) {
  if (!obj.is_object()) return obj.is_null() ? "" : "json: cannot unmarshal " + jsonTypeName(obj) + " into field Compose";
  FieldReader fr(obj);
  fr.str("From", req.From);
  fr.str("To", req.To);
  fr.str("Cc", req.Cc);
  fr.str("Bcc", req.Bcc);
  fr.str("Subject", req.Subject);
  fr.str("Body", req.Body);
  fr.boolean("HTML", req.HTML);
  fr.boolean("Real", req.Real);
  if (!fr.err.empty()) return fr.err;
  const Json* files = findKey(obj, "Files");
  if (!files || files->is_null()) return "";
  if (!files->is_array()) return "json: cannot unmarshal " + jsonTypeName(*files) + " into field Files";
  for (auto& f : *files) {
    ComposeFile cf;
    if (!f.is_object()) {
      if (f.is_null()) continue;
      return "json: cannot unmarshal " + jsonTypeName(f) + " into field Files";
    }
    FieldReader ff(f);
    ff.str("Name", cf.Name);
    ff.str("Type", cf.Type);
    ff.str("Data", cf.Data);
    if (!ff.err.empty()) return ff.err;
    req.Files.push_back(std::move(cf));
  }
  return "";
}

std::string mailAction(App& a, const std::string& body) {
  Json j;
  std::string err = parseJsonObjectBody(body, j);
  if (!err.empty()) return err;
  std::string action, id;
  FieldReader fr(j);
  fr.str("Action", action);
  fr.str("ID", id);
  if (!fr.err.empty()) return fr.err;
  if (action == "compose") {
    ComposeReq req;
    const Json* c = findKey(j, "Compose");
    if (c) err = readCompose(*c, req);
    return err.empty() ? mailCompose(a, req) : err;
  }
  if (action == "readall") {
    std::vector<std::string> ids;
    for (auto& m : mailList(a)) ids.push_back(m.ID);
    markRead(a, ids);
    return "";
  }
  if (action == "deleteall") {
    for (auto& m : mailList(a)) unlink(joinPath(mailDir(a), m.ID + ".eml").c_str());
    unlink(joinPath(mailDir(a), ".read.json").c_str());
    return "";
  }
  if (action == "delete") {
    if (!validMailId(id)) return "invalid message id";
    unlink(joinPath(mailDir(a), id + ".eml").c_str());
    return "";
  }
  return "unknown action";
}

ApiResult mailEndpoint(App& a, const Request& r, const std::vector<std::string>& parts) {
  if (r.method == "GET") {
    if (parts.size() >= 2) {
      MailFull m;
      std::string err = mailGet(a, parts[1], r.query("files") == "1", m);
      return err.empty() ? ApiResult::ok(toJson(m)) : ApiResult::fail(err);
    }
    return ApiResult::okEncoded(cachedMailListJson(a));
  }
  std::string err = mailAction(a, r.body());
  return err.empty() ? ApiResult::ok(okResp()) : ApiResult::fail(err);
}

}  // namespace

static RouteRegistrar reg("mail", true, mailEndpoint);
