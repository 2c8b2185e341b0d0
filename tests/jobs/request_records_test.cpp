/*
 * Tests the readers that turn parsed JSON into conversion, export and batch export requests, and
 * the writer that stores a conversion request as text. Each table case runs one input through a
 * reader and checks either the exact result or an error's start and a word it must contain. The
 * cases show that an object may give its fields in any order, with unknown fields dropped, or come
 * as an array of a fixed length by position. A stored request is read from text in the order
 * written, and a field given twice is refused.
 */
#include "jobs/store/request_records.h"

#include <gtest/gtest.h>

namespace yelt {
namespace {

// A reader's answer as one comparable line: the stored text, or "error: " and
// the words the error must contain.
std::string conversion(const std::string& text) {
  // A table input that is not valid JSON yields "bad test json", which matches no expected text or
  // "error: " prefix, so that case fails instead of the test crashing.
  auto value = parse_json(text);
  if (!value) return "bad test json";
  auto r = read_conversion_request(*value);
  // An accepted request is written back out, so each success case also pins the writer's output.
  // Fields come in a fixed order, and input_folder appears only when set. Keys inside params come
  // out sorted: {"b":{"z":1,"y":2},"a":[3]} becomes {"a":[3],"b":{"y":2,"z":1}}.
  return r ? write_stored_conversion_request(*r) : "error: " + r.error();
}

TEST(ConversionRequestReader, TableOfInputs) {
  struct Case {
    const char* in;
    const char* out;  // exact stored text, or an error prefix and the word it must name
    // Left null, `out` must match the result exactly; when set, `out` is only a prefix and `names`
    // must appear somewhere in the result.
    const char* names = nullptr;
  } cases[] = {
      {R"({"input":"a.obj","to":"glb"})", R"({"input":"a.obj","output":"","to":"glb","format":null,"params":{},"overwrite":false})"},
      {R"({"to":"glb","overwrite":true,"params":{"b":{"z":1,"y":2},"a":[3]},"format":"","output":"o","input":"i","extra":[1]})",
       R"({"input":"i","output":"o","to":"glb","format":"","params":{"a":[3],"b":{"y":2,"z":1}},"overwrite":true})"},
      {R"({"input":"i","to":"glb","params":null,"format":null})", R"({"input":"i","output":"","to":"glb","format":null,"params":null,"overwrite":false})"},
      {R"({"input":"i","to":"glb","params":"x"})", R"({"input":"i","output":"","to":"glb","format":null,"params":"x","overwrite":false})"},
      // The folder an agent's input was checked in rides along, so a retry keeps it.
      {R"({"input":"/s/a.obj","to":"glb","input_folder":{"inode":7,"device":2049}})",
       R"({"input":"/s/a.obj","output":"","to":"glb","format":null,"params":{},"overwrite":false,"input_folder":{"device":2049,"inode":7}})"},
      {R"({"input":"i","to":"glb","input_folder":null})", R"({"input":"i","output":"","to":"glb","format":null,"params":{},"overwrite":false})"},
      {R"({"input":"i","to":"glb","input_folder":{"device":1}})", "error: ", "`inode`"},
      {R"({"input":"i","to":"glb","input_folder":{"device":-1,"inode":2}})", "error: ", "u64"},
      {R"({"input":"i","to":"glb","input_folder":"/s"})", "error: ", "FolderIdentity"},
      {R"({"to":"glb"})", "error: ", "`input`"},
      {R"({})", "error: ", "`input`"},
      {R"({"input":"i"})", "error: ", "`to`"},
      {R"({"input":5,"to":6})", "error: ", "integer `5`"},
      {R"({"input":"i","to":"glb","overwrite":"true"})", "error: ", "a boolean"},
      {R"({"input":"i","to":"glb","overwrite":1})", "error: ", "a boolean"},
      {R"({"input":"i","to":"glb","format":3})", "error: ", "a string"},
      {R"({"Input":"i","to":"glb"})", "error: ", "`input`"},
      {R"(["i","","glb",null])", R"({"input":"i","output":"","to":"glb","format":null,"params":{},"overwrite":false})"},
      {R"(["i","o","glb","obj",{"k":1},true])", R"({"input":"i","output":"o","to":"glb","format":"obj","params":{"k":1},"overwrite":true})"},
      {R"(["i","","glb"])", "error: ", "struct ConversionRequest with 6 elements"},
      {R"(["i","","glb",null,{},false,1])", "error: ", "invalid length 7"},
      {R"("text")", "error: ", "struct ConversionRequest"},
      {R"(null)", "error: ", "struct ConversionRequest"},
  };
  for (const auto& c : cases) {
    const std::string got = conversion(c.in);
    if (c.names) {
      // rfind with start position 0 only tests whether `got` begins with `out`.
      EXPECT_EQ(got.rfind(c.out, 0), 0u) << c.in << " -> " << got;
      EXPECT_NE(got.find(c.names), std::string::npos) << c.in << " -> " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

TEST(ConversionRequestReader, StoredTextIsReadInTextOrderAndRefusesRepeats) {
  auto round = read_stored_conversion_request(
      R"({"input":"i","output":"","to":"glb","format":null,"params":{"q":1},"overwrite":false})");
  ASSERT_TRUE(round.ok()) << round.error();
  // Proves the text form that the writer produces reads back, with params kept as a JSON object.
  EXPECT_EQ(round->params, json({{"q", 1}}));

  // Because the text is read key by key, a second `input` is reported as a duplicate and does not
  // replace the first.
  auto repeated = read_stored_conversion_request(R"({"input":"a","to":"glb","input":"b"})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().find("duplicate field `input`"), std::string::npos) << repeated.error();

  // In text order `to` comes first, so its type error is the one met.
  auto order = read_stored_conversion_request(R"({"to":1,"input":2})");
  ASSERT_FALSE(order.ok());
  EXPECT_NE(order.error().find("integer `1`"), std::string::npos) << order.error();

  // Text that is not JSON at all is an error, not an empty request.
  EXPECT_FALSE(read_stored_conversion_request("{not json").ok());
}

TEST(ExportRequestReaders, BothSpellingsAndTheirConflicts) {
  struct Case {
    const char* in;
    bool ok;
    const char* expect;  // job id when ok, else a word of the error
  } single[] = {
      {R"({"jobId":"job-1","destination":"/d"})", true, "job-1"},
      {R"({"job_id":"job-2","destination":"/d","overwrite":true})", true, "job-2"},
      {R"({"job_id":"a","jobId":"b","destination":"/d"})", false, "duplicate field `job_id`"},
      {R"({"JobId":"job-1","destination":"/d"})", false, "missing field `job_id`"},
      {R"({"destination":"/d"})", false, "`job_id`"},
      {R"({"jobId":"job-1"})", false, "`destination`"},
      {R"({})", false, "`job_id`"},
      {R"({"jobId":7,"destination":"/d"})", false, "a string"},
      {R"(["job-3","/d"])", true, "job-3"},
      {R"(["job-3"])", false, "struct ExportRequest with 3 elements"},
      {R"(["job-3","/d",true,1])", false, "invalid length 4"},
      {R"(5)", false, "struct ExportRequest"},
  };
  // parse_json's result is dereferenced unchecked, so every input in these tables must be valid
  // JSON.
  for (const auto& c : single) {
    auto r = read_export_request(*parse_json(c.in));
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->job_id, c.expect);
      EXPECT_EQ(r->destination, "/d");
    } else {
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.in << " -> " << r.error();
    }
  }
  // With no `overwrite` given, the request reads it as false.
  EXPECT_FALSE(read_export_request(*parse_json(R"({"jobId":"j","destination":"/d"})"))->overwrite);

  // The batch cases reuse Case; `expect` holds the first job id on success, or "" for an empty
  // list.
  Case batch[] = {
      {R"({"jobIds":["a","b"],"destination":"/d"})", true, "a"},
      {R"({"job_ids":[],"destination":"/d"})", true, ""},
      {R"({"job_ids":["a",1],"destination":"/d"})", false, "a string"},
      {R"({"job_ids":"a","destination":"/d"})", false, "a sequence"},
      {R"({"job_ids":["a"],"jobIds":["b"],"destination":"/d"})", false, "duplicate field `job_ids`"},
      {R"({"jobIds":["a"]})", false, "`destination`"},
      {R"([["a"],"/d",false])", true, "a"},
      {R"([["a"]])", false, "struct BatchExportRequest with 3 elements"},
      {R"(true)", false, "struct BatchExportRequest"},
  };
  for (const auto& c : batch) {
    auto r = read_batch_export_request(*parse_json(c.in));
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      // An empty list is compared as "", so front() is never called on it.
      EXPECT_EQ(r->job_ids.empty() ? "" : r->job_ids.front(), std::string(c.expect));
    } else {
      EXPECT_NE(r.error().find(c.expect), std::string::npos) << c.in << " -> " << r.error();
    }
  }
}

}  // namespace
}  // namespace yelt
