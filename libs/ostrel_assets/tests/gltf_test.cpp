/*
 * Tests glTF import from container parsing to the finished model. Most tests build a small
 * document as text, embed its binary data as a base64 data URI and compare either the imported
 * values or the exact error message, so a reworded message fails here. The sample models come from
 * the test data directory and are also rewritten as separate files and as GLB to prove that the
 * forms agree. The last fixture hooks the global log to check the warnings and their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel_assets/gltf.hpp"
#include "ostrel_assets/io.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"
#include "reference.hpp"

namespace {

using namespace ostrel_assets;
using gltf::GltfContainer;
using gltf::LoadedFiles;
using ostrel_json::Json;
namespace fs = std::filesystem;

const fs::path kModels = fs::path(OSTREL_TESTDATA) / "gltf";

// The span borrows the string's memory. A literal passed here becomes a temporary string that
// lasts only to the end of the full expression, which is long enough for a parse_container call
// written around it.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Encodes without '=' padding, so a leftover byte gives two characters and two leftover bytes give
// three. For {0, 1, 2} the 24-bit value is 258, whose 6-bit digits 0, 0, 4, 2 spell "AAEC".
std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap for an empty or one-byte input.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (k * 6)) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Copies each value's bytes in the host's order, which is the little-endian order glTF needs only
// on a little-endian machine. Callers name T explicitly, because plain literals such as 0 and 1
// would otherwise deduce int and change both the width and the format.
template <class T>
void append(std::vector<std::uint8_t>& out, std::initializer_list<T> values) {
  for (T v : values) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
  }
}

std::string data_uri(const std::vector<std::uint8_t>& bytes) {
  return "data:application/octet-stream;base64," + base64_encode(bytes);
}

// The made-up path matters: relative URIs resolve against "models", and the expected warnings
// start with the full name. A parse error is passed on as the result, so callers can check both
// stages through one value.
Result<Model> import_text(const std::string& text, const LoadedFiles& files = {}) {
  auto container = gltf::parse_container("models/test.gltf", as_bytes(text));
  if (!container) return ostrel_log::Failure(container.error());
  return gltf::import(*container, files);
}

// Passes no loaded files, so it suits only models whose buffers are embedded as data URIs.
Result<Model> import_file(const fs::path& path) {
  auto bytes = assets_test::read_file(path);
  auto container = gltf::parse_container(path.filename().string(), bytes);
  if (!container) return ostrel_log::Failure(container.error());
  return gltf::import(*container, {});
}

// Success becomes the text "imported", so comparing it with an expected message fails readably
// instead of asking a good result for its error.
std::string error_of(const Result<Model>& model) {
  return model ? std::string("imported") : model.error();
}

// ---- the sample models ----

TEST(GltfSamples, EmbeddedModelsImport) {
  auto box = import_file(kModels / "Box.gltf");
  ASSERT_TRUE(box) << box.error();
  ASSERT_EQ(box->meshes.size(), 1u);
  // Six faces with four corners each, since corners are not shared between faces with different
  // normals; two triangles per face give 6 * 2 * 3 = 36 indices.
  EXPECT_EQ(box->meshes[0][0].vertices.size(), 24u);
  EXPECT_EQ(box->meshes[0][0].indices.size(), 36u);
  EXPECT_EQ(box->roots, std::vector<std::uint64_t>{0});
  // The parent's matrix is a rotation of -90 degrees about x.
  EXPECT_NEAR(box->nodes[0].transform.rotation.x, -std::sqrt(0.5f), 1e-6);
  // A quaternion stores the half angle: for -90 degrees x is sin(-45) and w is cos(-45), hence the
  // equal sizes and the different signs.
  EXPECT_NEAR(box->nodes[0].transform.rotation.w, std::sqrt(0.5f), 1e-6);

  auto duck = import_file(kModels / "Duck.gltf");
  ASSERT_TRUE(duck) << duck.error();
  EXPECT_EQ(duck->meshes[0][0].vertices.size(), 2399u);
  EXPECT_EQ(duck->meshes[0][0].indices.size(), 12636u);
  ASSERT_TRUE(duck->images[0]);
  EXPECT_EQ(duck->images[0]->width, 512u);
  EXPECT_EQ(duck->materials[0].base_color_texture, std::optional<std::uint64_t>(0));
  EXPECT_EQ(duck->materials[0].metallic, 0.0f);

  auto textured = import_file(kModels / "BoxTextured.gltf");
  ASSERT_TRUE(textured) << textured.error();
  ASSERT_TRUE(textured->images[0]);
  EXPECT_EQ(textured->images[0]->width, 211u);

  auto colours = import_file(kModels / "BoxVertexColors.gltf");
  ASSERT_TRUE(colours) << colours.error();
  // Alpha must be 1 for every vertex.
  for (const Vertex& v : colours->meshes[0][0].vertices) EXPECT_EQ(v.color[3], 1.0f);

  auto multi = import_file(kModels / "MultiUVTest.gltf");
  ASSERT_TRUE(multi) << multi.error();
  EXPECT_EQ(multi->images.size(), 2u);
  // Each image is optional, because one that fails to decode leaves an empty entry; the size check
  // alone would not notice that.
  EXPECT_TRUE(multi->images[0] && multi->images[1]);

  // No "scene": every parentless node is a root.
  auto triangle = import_file(kModels / "Triangle.gltf");
  ASSERT_TRUE(triangle) << triangle.error();
  EXPECT_EQ(triangle->roots, std::vector<std::uint64_t>{0});

  // Without indices or normals: one flat-shaded triangle.
  auto plain = import_file(kModels / "TriangleWithoutIndices.gltf");
  ASSERT_TRUE(plain) << plain.error();
  const ModelPrimitive& p = plain->meshes[0][0];
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(p.vertices[0].normal[2], 1.0f);

  // Sparse data is ignored with a warning; the base data still loads.
  auto sparse = import_file(kModels / "SimpleSparseAccessor.gltf");
  ASSERT_TRUE(sparse) << sparse.error();
}

// The embedded models rewritten with external files, read back through
// AssetIo, and as GLB: all three forms import to the same meshes.
TEST(GltfSamples, SeparateFilesAndGlbMatchEmbedded) {
  // The process id keeps test runs that share the temporary directory apart.
  fs::path root = fs::temp_directory_path() / ("ostrel_assets_gltf_" + std::to_string(::getpid()));
  // The space in the directory name is deliberate: it exercises paths that contain one, from the
  // URI to the file read.
  fs::create_directories(root / "models" / "sub dir");
  for (const char* name : {"Box.gltf", "BoxTextured.gltf", "Duck.gltf", "MultiUVTest.gltf"}) {
    SCOPED_TRACE(name);
    auto bytes = assets_test::read_file(kModels / name);
    auto embedded_container = gltf::parse_container(name, bytes);
    ASSERT_TRUE(embedded_container);
    // This import is the reference against which the other two forms are compared.
    auto embedded = gltf::import(*embedded_container, {});
    ASSERT_TRUE(embedded) << embedded.error();

    // Separate files: buffers and images become files beside the model.
    Json document = embedded_container->document;
    // Keeps the decoded bytes of buffer 0, which become the binary chunk of the GLB form further
    // down.
    std::vector<std::uint8_t> bin;
    for (const char* key : {"buffers", "images"}) {
      Json* list = document.get(key);
      if (!list) continue;
      int n = 0;
      for (Json& item : *list->as_array()) {
        // The samples used here embed everything, so each entry has a URI and its payload starts
        // after the comma.
        std::string uri = *item.get("uri")->as_string();
        auto decoded = base64::decode(uri.substr(uri.find(',') + 1));
        ASSERT_TRUE(decoded);
        if (std::string(key) == "buffers" && n == 0) bin = *decoded;
        std::string file = std::string(key) + " " + std::to_string(n++) + ".bin";
        std::ofstream(root / "models" / "sub dir" / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(decoded->data()),
                   static_cast<std::streamsize>(decoded->size()));
        std::string escaped = file;
        // Only the space in the file name is escaped; the one in the directory stays raw, so both
        // spellings are covered. Together with the "./" and "../" parts, "./sub dir/../sub
        // dir/buffers%200.bin" has to come out as "models/sub dir/buffers 0.bin".
        escaped.replace(escaped.find(' '), 1, "%20");
        item.set("uri", Json("./sub dir/../sub dir/" + escaped));
      }
    }
    std::string text = document.to_string();
    std::ofstream(root / "models" / "model.gltf", std::ios::binary) << text;

    AssetIo io(root.string());
    // The asset root is the temporary directory, so names are given relative to it. The test
    // expects the request to be finished by the following take_finished call and matches it by id.
    std::uint32_t id = io.read("models/model.gltf");
    auto finished = io.take_finished();
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_EQ(finished[0].id, id);
    ASSERT_TRUE(finished[0].result) << finished[0].result.error();
    auto container = gltf::parse_container("models/model.gltf", *finished[0].result);
    ASSERT_TRUE(container) << container.error();
    LoadedFiles files;
    std::vector<std::string> uris = gltf::external_uris(*container);
    // Requests the files in the order of `uris`. The loop below pairs results with names by
    // position, so it depends on take_finished keeping that order.
    for (const std::string& path : uris) io.read(path);
    auto reads = io.take_finished();
    ASSERT_EQ(reads.size(), uris.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
      ASSERT_TRUE(reads[i].result) << reads[i].result.error();
      // The key must be the resolved path exactly as external_uris returned it, because import
      // looks the bytes up under that name.
      files.emplace(uris[i], std::move(*reads[i].result));
    }
    // Buffers are listed before images, and the name appears with its escapes decoded and its dot
    // segments removed.
    EXPECT_TRUE(uris[0].starts_with("models/sub dir/buffers 0.bin"));
    auto separate = gltf::import(*container, files);
    ASSERT_TRUE(separate) << separate.error();

    // GLB: buffer 0 moves into the binary chunk.
    Json glb_doc = embedded_container->document;
    Json::Object buffer0;
    // A buffer without a URI stands for the binary chunk. Its length is taken here, before `bin`
    // is padded, so the document states the real size and the chunk may be up to three bytes
    // longer.
    buffer0.emplace_back("byteLength", Json(bin.size()));
    (*glb_doc.get("buffers")->as_array())[0] = Json(std::move(buffer0));
    // GLB chunks are aligned to four bytes: JSON is padded with spaces, which leave the text
    // valid, and binary data with zeros. Both have to be padded before the lengths below are
    // computed.
    std::string json = glb_doc.to_string();
    while (json.size() % 4) json += ' ';
    while (bin.size() % 4) bin.push_back(0);
    std::vector<std::uint8_t> glb;
    // The file header is three words: magic, version and total length. The total counts the 12
    // bytes of this header and 8 for the length and type of each chunk as well as the padded
    // contents.
    append<std::uint32_t>(glb,
                          {0x46546C67, 2, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size())});
    // Each chunk opens with its length and then its type; the JSON chunk comes first and the
    // binary one second.
    append<std::uint32_t>(glb, {static_cast<std::uint32_t>(json.size()), 0x4E4F534A});
    glb.insert(glb.end(), json.begin(), json.end());
    append<std::uint32_t>(glb, {static_cast<std::uint32_t>(bin.size()), 0x004E4942});
    glb.insert(glb.end(), bin.begin(), bin.end());
    auto glb_container = gltf::parse_container("m.glb", glb);
    ASSERT_TRUE(glb_container) << glb_container.error();
    auto from_glb = gltf::import(*glb_container, {});
    ASSERT_TRUE(from_glb) << from_glb.error();

    for (const Model* other : {&*separate, &*from_glb}) {
      ASSERT_EQ(other->meshes.size(), embedded->meshes.size());
      for (std::size_t m = 0; m < other->meshes.size(); ++m) {
        ASSERT_EQ(other->meshes[m].size(), embedded->meshes[m].size());
        for (std::size_t p = 0; p < other->meshes[m].size(); ++p) {
          const auto& a = other->meshes[m][p];
          const auto& b = embedded->meshes[m][p];
          EXPECT_EQ(a.indices, b.indices);
          ASSERT_EQ(a.vertices.size(), b.vertices.size());
          // Both forms were decoded from the same bytes, so the vertices must match bit for bit.
          // No tolerance is needed, and the comparison would even tell -0 from 0.
          EXPECT_EQ(std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(Vertex)), 0);
        }
      }
      ASSERT_EQ(other->images.size(), embedded->images.size());
      for (std::size_t i = 0; i < other->images.size(); ++i) {
        ASSERT_TRUE(other->images[i] && embedded->images[i]);
        // Compared inside EXPECT_TRUE, so a mismatch reports only false instead of printing two
        // whole pixel arrays.
        EXPECT_TRUE(other->images[i]->pixels == embedded->images[i]->pixels);
      }
    }
  }
  fs::remove_all(root);
}

// These documents are well-formed JSON with broken contents. They must pass the container stage
// and then fail in import with a message that names the mesh and primitive.
TEST(GltfSamples, HostileFilesFail) {
  AssetIo io((kModels / "hostile").string());
  io.read("simpleTriangle.bin");
  auto bin = io.take_finished();
  ASSERT_TRUE(bin[0].result);
  LoadedFiles files;
  // The buffer they refer to is supplied, so that a failure comes from the bad values and not from
  // a file that was not loaded.
  files.emplace("simpleTriangle.bin", *bin[0].result);
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"integer-out-of-bounds.gltf", "mesh 0 primitive 0: bufferView has no byteLength"},
      {"invalid-buffer-index.gltf", "mesh 0 primitive 0: primitive has no attributes"},
      {"invalid-buffer-view-index.gltf", "mesh 0 primitive 0: primitive has no attributes"},
      {"invalid-primitive-indices.gltf", "mesh 0 primitive 0: primitive has no attributes"},
  };
  for (const Case& c : cases) {
    auto bytes = assets_test::read_file(kModels / "hostile" / c.file);
    auto container = gltf::parse_container(c.file, bytes);
    ASSERT_TRUE(container) << c.file;
    EXPECT_EQ(error_of(gltf::import(*container, files)), c.message) << c.file;
  }
}

// ---- container, URIs, base64 ----

TEST(GltfContainer, GlbAndVersionErrors) {
  std::vector<std::uint8_t> header;
  // Just the 12-byte header, whose total length of 12 is correct: a file with no chunks at all.
  append<std::uint32_t>(header, {0x46546C67, 2, 12});
  auto result = gltf::parse_container("a.glb", header);
  EXPECT_EQ(result.error(), "GLB file has no JSON chunk");

  std::vector<std::uint8_t> bin_only = header;
  // Adds a binary chunk with 4 bytes of data. The missing JSON has to be reported the same way as
  // for the bare header.
  append<std::uint32_t>(bin_only, {4, 0x004E4942, 0});
  EXPECT_EQ(gltf::parse_container("a.glb", bin_only).error(), "GLB file has no JSON chunk");

  std::string json = R"({"asset":{"version":"2.0"}})";
  std::vector<std::uint8_t> overlong = header;
  append<std::uint32_t>(overlong, {static_cast<std::uint32_t>(json.size()), 0x4E4F534A});
  overlong.insert(overlong.end(), json.begin(), json.end());
  // The second chunk claims 1000 bytes but only 10 follow. The JSON before it is complete, so the
  // error can only come from this length.
  append<std::uint32_t>(overlong, {1000, 0x004E4942});
  overlong.insert(overlong.end(), 10, 0);
  EXPECT_EQ(gltf::parse_container("a.glb", overlong).error(), "GLB chunk runs past the end of the file");

  // The name "a" has no extension, so these inputs are recognised as JSON from their contents.
  EXPECT_EQ(gltf::parse_container("a", as_bytes(R"({"asset":{"version":"1.0"}})")).error(),
            "glTF version '1.0' is not supported (2.0 is)");
  EXPECT_EQ(gltf::parse_container("a", as_bytes(R"({})")).error(),
            "glTF version '' is not supported (2.0 is)");
  // A newer minor version is accepted; only the major version has to be 2.
  EXPECT_TRUE(gltf::parse_container("a", as_bytes(R"({"asset":{"version":"2.1"}})")));
  // The byte 0xFF cannot occur in UTF-8, so the text is refused on its encoding although its JSON
  // structure is complete.
  EXPECT_EQ(gltf::parse_container("a", as_bytes("{\"asset\":\"\xFF\"}")).error(), "glTF JSON is not UTF-8");
  // Only the start is compared, which leaves the column and the parser's own wording open.
  EXPECT_TRUE(gltf::parse_container("a", as_bytes("{")).error().starts_with("glTF JSON, line 1, column "));
}

TEST(GltfContainer, ExternalUrisAndPercentDecoding) {
  // The list holds what must be read from disk: the repeated buffer appears once, while the data
  // URI and the image held in a bufferView are left out. Names resolve against the model's
  // directory, so "../tex/a.png" climbs out of "models".
  auto container = gltf::parse_container("models/car.gltf", as_bytes(R"({"asset":{"version":"2.0"},
    "buffers":[{"uri":"mesh%20data.bin"},{"uri":"mesh%20data.bin"},{"uri":"data:application/octet-stream;base64,AA"}],
    "images":[{"uri":"../tex/a.png"},{"bufferView":0}]})"));
  ASSERT_TRUE(container);
  EXPECT_EQ(gltf::external_uris(*container), (std::vector<std::string>{"models/mesh data.bin", "tex/a.png"}));
  // Broken escapes stay as written: "%4" lacks a digit, "%zz" is not hexadecimal and the last "%"
  // has nothing after it. A valid escape that yields a byte outside UTF-8, such as %FF, becomes
  // the replacement character U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(gltf::percent_decode("a%4"), "a%4");
  EXPECT_EQ(gltf::percent_decode("%41%zz%"), "A%zz%");
  EXPECT_EQ(gltf::percent_decode("%FF"), "\xEF\xBF\xBD");
}

// Each distinct file counts once, however many entries name it; past the
// cap the model is refused before any file is asked for. 200,000 entries
// were a stall of more than a minute while names were compared in pairs.
TEST(GltfContainer, ExternalFilesAreCountedOnceAndCapped) {
  // Builds a document with one buffer and `entries` images that cycle through `distinct` names.
  // The "%69" decodes to "i", so "t/%690.png" must be listed as "t/i0.png"; doubled braces in the
  // format text stand for single ones.
  auto document = [](std::size_t entries, std::size_t distinct) {
    std::string text = R"({"asset":{"version":"2.0"},"buffers":[{"uri":"b.bin"}],"images":[)";
    for (std::size_t i = 0; i < entries; ++i) {
      text += (i == 0 ? "" : ",") + ostrel_log::format(R"({{"uri":"t/%69{}.png"}})", i % distinct);
    }
    return text + "]}";
  };
  struct Case {
    std::size_t entries, distinct;
    bool accepted;
  };
  const Case cases[] = {
      {50000, 1, true},
      {4000, gltf::kMaxExternalFiles - 1, true},  // with b.bin, exactly at the cap
      {4000, gltf::kMaxExternalFiles, false},
      {50000, 50000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ostrel_log::format("{} entries naming {} files", c.entries, c.distinct));
    auto container = gltf::parse_container("m/a.gltf", as_bytes(document(c.entries, c.distinct)));
    // The refusal has to come from parse_container itself, before external_uris is ever called.
    if (!c.accepted) {
      ASSERT_FALSE(container);
      EXPECT_EQ(container.error(), "glTF names more than 1024 external files (buffers and images)");
      continue;
    }
    ASSERT_TRUE(container) << container.error();
    std::vector<std::string> files = gltf::external_uris(*container);
    // One more than the images' names, for the buffer b.bin that leads the list. The checks below
    // also fix the order: names appear where they are first used, so the last one is number
    // distinct - 1.
    ASSERT_EQ(files.size(), c.distinct + 1);
    EXPECT_EQ(files[0], "m/b.bin");
    EXPECT_EQ(files[1], "m/t/i0.png");
    EXPECT_EQ(files.back(), ostrel_log::format("m/t/i{}.png", c.distinct - 1));
  }
}

TEST(GltfContainer, DataUrisAndBase64) {
  // An empty container is enough, since a data URI carries its own bytes and the one external name
  // here is meant to be missing.
  GltfContainer container;
  LoadedFiles files;
  auto bytes = gltf::uri_bytes(container, "data:application/octet-stream;base64,AAEC", files);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->view.begin(), bytes->view.end()),
            (std::vector<std::uint8_t>{0, 1, 2}));
  // Three different failures: a data URI without the base64 marker, one without a comma, and a
  // plain name that is not among the loaded files.
  EXPECT_EQ(gltf::uri_bytes(container, "data:text/plain,AAEC", files).error(), "data URI is not base64");
  EXPECT_EQ(gltf::uri_bytes(container, "data:AAEC", files).error(), "malformed data URI");
  EXPECT_EQ(gltf::uri_bytes(container, "x.bin", files).error(), "x.bin was not loaded");

  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  // The decoder is lenient. It skips whitespace, does without padding, stops at the first '='
  // whatever follows, and takes '-' and '_' for 62 and 63. "-_8" is 62, 63, 60, or 111110 111111
  // 111100 in bits: the bytes FB and FF, with the last two bits dropped.
  const Case cases[] = {
      {"AA EC\n", {0, 1, 2}}, {"AAE", {0, 1}}, {"AAEC=junk*", {0, 1, 2}}, {"-_8", {0xFB, 0xFF}}};
  for (const Case& c : cases) {
    auto decoded = base64::decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
  EXPECT_EQ(base64::decode("AA*C").error(), "'*' is not a base64 character");
  // A byte above 0x7F is reported as the character with that code, written as UTF-8: E9 becomes C3
  // A9. The message thus stays valid text whatever the input holds.
  EXPECT_EQ(base64::decode("AA\xE9").error(), "'\xC3\xA9' is not a base64 character");
}

// ---- accessors and primitives ----

// A document with one buffer (as a data URI) and the given parts.
std::string model_json(const std::vector<std::uint8_t>& buffer, const std::string& views,
                       const std::string& accessors, const std::string& rest) {
  // `rest` goes right after the accessors, so it must be empty or start with a comma, as in
  // ",\"meshes\":[...]".
  return R"({"asset":{"version":"2.0"},"buffers":[{"uri":")" + data_uri(buffer) + R"("}],"bufferViews":)" +
         views + R"(,"accessors":)" + accessors + rest + "}";
}

TEST(GltfAccessors, ReadingAndMessages) {
  // Twelve bytes in all: four single bytes for the normalized integers, then two floats at offset
  // 4.
  std::vector<std::uint8_t> buffer = {255, 0x80, 0, 0};
  append<float>(buffer, {1.5f, 2.5f});
  // Views 0 and 1 cover the bytes and the floats. View 2 ends at 2 + 11 = 13, one past the buffer;
  // view 3 names a missing buffer and view 4 names none. Accessors 0 to 3 are readable and each
  // later one has a single defect, so the order of these entries is tied to the numbers in the
  // table below.
  std::string text =
      model_json(buffer, R"([{"buffer":0,"byteLength":4},{"buffer":0,"byteOffset":4,"byteLength":8},
      {"buffer":0,"byteOffset":2,"byteLength":11},{"buffer":3,"byteLength":1},{"byteLength":1}])",
                 R"([{"bufferView":0,"componentType":5121,"normalized":true,"count":1,"type":"SCALAR"},
      {"bufferView":0,"byteOffset":1,"componentType":5120,"normalized":true,"count":1,"type":"SCALAR"},
      {"bufferView":1,"componentType":5126,"count":2,"type":"SCALAR"},
      {"componentType":5126,"count":2,"type":"VEC2"},
      {"bufferView":1,"componentType":5126,"count":1,"type":"VEC3"},
      {"bufferView":1,"componentType":5124,"count":1,"type":"SCALAR"},
      {"bufferView":1,"componentType":5126,"count":3,"type":"SCALAR"},
      {"bufferView":2,"componentType":5126,"count":1,"type":"SCALAR"},
      {"bufferView":3,"componentType":5126,"count":1,"type":"SCALAR"},
      {"bufferView":1,"componentType":5126,"count":1,"type":"MAT4"},
      {"componentType":5126,"count":100000000,"type":"SCALAR"},
      {"bufferView":4,"componentType":5126,"count":1,"type":"SCALAR"},
      {"bufferView":1,"componentType":5126,"type":"SCALAR"}])",
                 "");
  auto container = gltf::parse_container("m.gltf", as_bytes(text));
  ASSERT_TRUE(container);
  auto buffers = gltf::buffer_data(*container, {});
  ASSERT_TRUE(buffers);
  const Json& doc = container->document;
  // A normalized unsigned byte is divided by 255, so 255 reads as 1.
  EXPECT_EQ(*gltf::read_accessor(doc, *buffers, 0, 1), std::vector<float>{1.0f});
  // The byte 0x80 is -128 when signed; divided by 127 it would fall just below -1, and it has to
  // be clamped to -1.
  EXPECT_EQ(*gltf::read_accessor(doc, *buffers, 1, 1), std::vector<float>{-1.0f});
  EXPECT_EQ(*gltf::read_accessor(doc, *buffers, 2, 1), (std::vector<float>{1.5f, 2.5f}));
  // Without a bufferView an accessor reads as zeros: two VEC2 elements give four floats.
  EXPECT_EQ(*gltf::read_accessor(doc, *buffers, 3, 2), (std::vector<float>{0, 0, 0, 0}));
  struct Case {
    std::uint64_t accessor;
    std::uint32_t components;
    const char* message;
  };
  // Accessor 6 needs 3 * 4 = 12 bytes from a view of 8, while accessor 7 fits its view and fails
  // because the view itself overruns. Accessor 10 has no view and would be all zeros, so nothing
  // but the element limit of 2^24 stops it. Number 13 is one past the last entry.
  const Case cases[] = {
      {4, 2, "accessor 4 is VEC3, expected 2 components"},
      {5, 1, "component type 5124 is not supported"},
      {6, 1, "accessor 6 runs past its bufferView"},
      {7, 1, "bufferView 2 runs past its buffer"},
      {8, 1, "buffer 3 does not exist"},
      {9, 1, "accessor type MAT4 is not supported here"},
      {10, 1, "accessor 10 has 100000000 elements; at most 16777216 are supported"},
      {11, 1, "bufferView has no buffer"},
      {12, 1, "accessor has no count"},
      {13, 1, "accessors[13] does not exist"},
  };
  for (const Case& c : cases) {
    auto result = gltf::read_accessor(doc, *buffers, c.accessor, c.components);
    ASSERT_FALSE(result) << c.accessor;
    EXPECT_EQ(result.error(), c.message);
  }
}

// A triangle list over four positions; `extra` adds members to the document.
std::string quad_model(const std::vector<std::uint8_t>& index_bytes, int index_type, std::size_t index_count,
                       const std::string& primitive_extra = "", const std::string& rest = "") {
  // The positions are the corners (0,0), (1,0), (0,1) and (1,1) at z = 0. They take 4 * 12 = 48
  // bytes, which is the fixed length of the first view; the index bytes follow from there.
  std::vector<std::uint8_t> buffer;
  append<float>(buffer, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
  std::size_t index_offset = buffer.size();
  buffer.insert(buffer.end(), index_bytes.begin(), index_bytes.end());
  return model_json(
      buffer,
      R"([{"buffer":0,"byteLength":48},{"buffer":0,"byteOffset":)" + std::to_string(index_offset) +
          R"(,"byteLength":)" + std::to_string(index_bytes.size()) + "}]",
      R"([{"bufferView":0,"componentType":5126,"count":4,"type":"VEC3"},
        {"bufferView":1,"componentType":)" +
          std::to_string(index_type) + R"(,"count":)" + std::to_string(index_count) + R"(,"type":"SCALAR"}])",
      R"(,"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1)" + primitive_extra + "}]}]" +
          rest);
}

TEST(GltfPrimitives, FlatShadingAndIndexChecks) {
  std::vector<std::uint8_t> indices;
  // Two triangles that share the edge from 1 to 2. Without normals each corner gets its own
  // vertex, so the four positions become six vertices with the indices 0 to 5. Both triangles run
  // counter-clockwise seen from +z, which makes both face normals +z.
  append<std::uint16_t>(indices, {0, 1, 2, 1, 3, 2});
  auto model = import_text(quad_model(indices, 5123, 6));
  ASSERT_TRUE(model) << model.error();
  const ModelPrimitive& p = model->meshes[0][0];
  ASSERT_EQ(p.vertices.size(), 6u);
  EXPECT_EQ(p.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(p.vertices[0].normal[2], 1.0f);
  EXPECT_EQ(p.vertices[3].normal[2], 1.0f);
  // A mesh without COLOR_0 gets white vertices.
  EXPECT_EQ(p.vertices[0].color[0], 1.0f);

  // A degenerate triangle gets the zero normal; a remainder is dropped.
  std::vector<std::uint8_t> degenerate;
  // The indices 0, 0, 1 repeat a corner, so the triangle has no area and its normal cannot be
  // normalized. The fourth index starts a triangle that never completes.
  append<std::uint16_t>(degenerate, {0, 0, 1, 2});
  model = import_text(quad_model(degenerate, 5123, 4));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->meshes[0][0].vertices.size(), 3u);
  EXPECT_EQ(model->meshes[0][0].vertices[0].normal[0], 0.0f);
  EXPECT_EQ(model->meshes[0][0].vertices[0].normal[2], 0.0f);

  std::vector<std::uint8_t> past;
  // Only positions 0 to 3 exist, so 4 is the first index out of range.
  append<std::uint16_t>(past, {0, 1, 4});
  EXPECT_EQ(error_of(import_text(quad_model(past, 5123, 3))),
            "mesh 0 primitive 0: an index points past the vertices");
  std::vector<std::uint8_t> floats;
  // Indices must have an integer component type; floats are refused even though their values are
  // whole numbers.
  append<float>(floats, {0, 1, 2});
  EXPECT_EQ(error_of(import_text(quad_model(floats, 5126, 3))),
            "mesh 0 primitive 0: index accessor 1 has component type 5126");
  // Indices are read as integers: 16777217 is not taken for 16777216.
  std::vector<std::uint8_t> big;
  append<std::uint32_t>(big, {0, 1, 16777217});
  EXPECT_EQ(error_of(import_text(quad_model(big, 5125, 3))),
            "mesh 0 primitive 0: an index points past the vertices");
  // Single-byte indices are the remaining width; 16-bit and 32-bit ones are used above.
  std::vector<std::uint8_t> bytes = {0, 1, 2};
  model = import_text(quad_model(bytes, 5121, 3));
  ASSERT_TRUE(model) << model.error();
}

TEST(GltfPrimitives, SkippedModesAndAttributes) {
  std::vector<std::uint8_t> buffer;
  // The buffer holds three positions in bytes 0 to 35, two normals in 36 to 59, and three colours
  // of three bytes each in 60 to 68. The colours are red, green and blue, one per vertex.
  append<float>(buffer, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  append<float>(buffer, {0, 0, 1, 0, 0, 1});  // two normals only
  buffer.insert(buffer.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255});
  auto text = [&](const std::string& primitives) {
    return model_json(buffer,
                      R"([{"buffer":0,"byteLength":36},{"buffer":0,"byteOffset":36,"byteLength":24},
        {"buffer":0,"byteOffset":60,"byteLength":9}])",
                      R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},
        {"bufferView":1,"componentType":5126,"count":2,"type":"VEC3"},
        {"bufferView":2,"componentType":5121,"normalized":true,"count":3,"type":"VEC3"}])",
                      R"(,"meshes":[{"primitives":[)" + primitives + "]}]");
  };
  // Ends with a comma because it is placed in front of other primitives. As a skipped entry at
  // index 0 it also shows that the numbers in error messages count positions in the file, not in
  // the imported list.
  const std::string lines = R"({"attributes":{"POSITION":0},"mode":1},)";
  const std::string coloured = R"({"attributes":{"POSITION":0,"COLOR_0":2}})";
  EXPECT_EQ(error_of(import_text(text(lines + coloured + R"(,{"attributes":{"POSITION":0,"NORMAL":1}})"))),
            "mesh 0 primitive 2: NORMAL has 2 elements, fewer than POSITION's 3");
  EXPECT_EQ(error_of(import_text(text(lines + coloured + R"(,{"attributes":{"NORMAL":1}})"))),
            "mesh 0 primitive 2: primitive has no POSITION");
  EXPECT_EQ(error_of(import_text(text(lines + R"({"attributes":{}})"))),
            "mesh 0 primitive 1: primitive has no attributes");
  // The line primitive is skipped; colour triples get alpha 1.
  auto model = import_text(text(lines + coloured));
  ASSERT_TRUE(model) << model.error();
  // The skipped primitive leaves no gap, so the coloured triangle moves from index 1 to 0.
  ASSERT_EQ(model->meshes[0].size(), 1u);
  // Vertex 1 has the bytes 0, 255, 0, which normalize to pure green.
  const Vertex& v = model->meshes[0][0].vertices[1];
  EXPECT_EQ(v.color[1], 1.0f);
  EXPECT_EQ(v.color[0], 0.0f);
  EXPECT_EQ(v.color[3], 1.0f);
}

TEST(GltfPrimitives, StrideZeroAndTextureTransform) {
  // Positions and normals take 36 bytes each in the first view, and the three texture coordinates
  // start at 72.
  std::vector<std::uint8_t> buffer;
  append<float>(buffer, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  append<float>(buffer, {0, 0, 1, 0, 0, 1, 0, 0, 1});
  append<float>(buffer, {0.25f, 0.5f, 0.5f, 0.5f, 0.75f, 0.5f});
  // A byteStride of 0 has to mean tightly packed, 12 bytes per VEC3 here. Taken literally, every
  // element would repeat the first one, and the x of vertex 1 checked below would be 0 instead of
  // 1.
  std::string text = model_json(
      buffer, R"([{"buffer":0,"byteLength":72,"byteStride":0},{"buffer":0,"byteOffset":72,"byteLength":24}])",
      R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"},
      {"bufferView":0,"byteOffset":36,"componentType":5126,"count":3,"type":"VEC3"},
      {"bufferView":1,"componentType":5126,"count":3,"type":"VEC2"}])",
      R"(,"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2},"material":0}]}],
      "materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0,
        "extensions":{"KHR_texture_transform":{"offset":[0.5,0]}}}}}],
      "textures":[{"source":0}])");
  auto model = import_text(text);
  ASSERT_TRUE(model) << model.error();
  const auto& vertices = model->meshes[0][0].vertices;
  EXPECT_EQ(vertices[1].position[0], 1.0f);
  // The texture offset is added to the vertex coordinates during import: 0.25 + 0.5 = 0.75 and
  // 0.75 + 0.5 = 1.25, which is not wrapped back into 0 to 1. The offset in v is 0, so 0.5 stays.
  // These values are exact in binary, so plain equality works.
  EXPECT_EQ(vertices[0].uv[0], 0.75f);
  EXPECT_EQ(vertices[2].uv[0], 1.25f);
  EXPECT_EQ(vertices[2].uv[1], 0.5f);
  // The document lists no images, yet the material still records the texture's source index.
  EXPECT_EQ(model->materials[0].base_color_texture, std::optional<std::uint64_t>(0));
}

// ---- materials, nodes, roots, images ----

TEST(GltfModel, MaterialsNodesAndRoots) {
  // One document packs in many small cases. Each material and node carries a different omission or
  // bad value, and import is expected to fall back to a default for each instead of failing.
  auto model = import_text(R"({"asset":{"version":"2.0"},
    "materials":[{"alphaMode":"MASK"},{"alphaMode":"blend","name":"m"},
      {"emissiveFactor":[1,0.5,0],"extensions":{"KHR_materials_emissive_strength":{"emissiveStrength":4},
        "KHR_materials_unlit":{}},"doubleSided":true,"alphaMode":"BLEND","alphaCutoff":0.1},
      {"pbrMetallicRoughness":{"baseColorFactor":[1,0,0],"metallicFactor":0.5}}, 7],
    "nodes":[{"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1],"translation":[1,2,3],"children":[1,9]},
      {"matrix":[1,0,0,0,0,1,0,0,0,0,1,0],"translation":[1,2,3],"rotation":[0,0,0,2],"mesh":0},
      {"rotation":[0,0,0,0],"name":"n"}],
    "scenes":[{"nodes":[0]},{"nodes":[2]}],"scene":3})");
  ASSERT_TRUE(model) << model.error();
  const auto& m = model->materials;
  ASSERT_EQ(m.size(), 5u);
  // The cutoff of 0.5 and the numbered name are defaults, since this material gives only its mode.
  EXPECT_EQ(m[0].alpha_mode, AlphaMode::Mask);
  EXPECT_EQ(m[0].alpha_cutoff, 0.5f);
  EXPECT_EQ(m[0].name, "material 0");
  // Mode names are case-sensitive: "blend" is not "BLEND" and falls back to opaque.
  EXPECT_EQ(m[1].alpha_mode, AlphaMode::Opaque);
  EXPECT_EQ(m[1].name, "m");
  // The strength multiplies the colour, (1, 0.5, 0) * 4 = (4, 2, 0), and alpha stays 1.
  EXPECT_EQ(m[2].emissive, (ostrel_math::Color{4, 2, 0, 1}));
  EXPECT_TRUE(m[2].unlit);
  EXPECT_TRUE(m[2].double_sided);
  EXPECT_EQ(m[2].alpha_mode, AlphaMode::Blend);
  // A base colour needs four numbers. The three given are ignored as a whole, which leaves white
  // rather than red.
  EXPECT_EQ(m[3].base_color, (ostrel_math::Color{1, 1, 1, 1}));
  EXPECT_EQ(m[3].metallic, 0.5f);
  EXPECT_EQ(m[3].roughness, 1.0f);
  // The entry 7 is not an object but still takes up a slot with defaults, so the indices that
  // primitives use stay aligned with the file.
  EXPECT_EQ(m[4].name, "material 4");

  const auto& nodes = model->nodes;
  // A full matrix wins over the separate translation. It is stored by columns, so the position is
  // in elements 12 to 14.
  EXPECT_EQ(nodes[0].transform.position, (ostrel_math::Vec3{5, 6, 7}));
  // Child 9 does not exist and is dropped from the list.
  EXPECT_EQ(nodes[0].children, std::vector<std::uint64_t>{1});
  // This matrix has only 12 numbers and is ignored, so the separate translation and rotation
  // apply.
  EXPECT_EQ(nodes[1].transform.position, (ostrel_math::Vec3{1, 2, 3}));
  // The rotation (0, 0, 0, 2) is scaled to unit length. For node 2 the zero quaternion has no
  // direction to scale, and the identity takes its place.
  EXPECT_EQ(nodes[1].transform.rotation, (ostrel_math::Quat{0, 0, 0, 1}));
  EXPECT_FALSE(nodes[1].mesh);  // no meshes
  EXPECT_EQ(nodes[2].transform.rotation, (ostrel_math::Quat{0, 0, 0, 1}));
  EXPECT_EQ(nodes[2].name, "n");
  // Scene 3 of two: the parentless nodes.
  EXPECT_EQ(model->roots, (std::vector<std::uint64_t>{0, 2}));
}

TEST(GltfModel, ImagesFailSoftlyAndShareDecodes) {
  auto png = assets_test::read_file(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn2c08.png");
  // The same URI is used for images 0 and 1. The check on them compares contents, so it shows that
  // both entries are filled with equal pixels, not how many times the data was decoded.
  std::string uri = "data:image/png;base64," + base64_encode(png);
  auto model = import_text(R"({"asset":{"version":"2.0"},"images":[{"uri":")" + uri + R"("},{"uri":")" + uri +
                           R"("},{"uri":"data:image/png;base64,iVBORw0KGgo="},{"mimeType":"image/png"},7],
    "materials":[{"emissiveTexture":{"index":0}}],"textures":[{"source":2}]})");
  ASSERT_TRUE(model) << model.error();
  // All five entries are kept, including the failed ones, so image indices match the file. Image 2
  // is too short to hold a picture, image 3 has neither a URI nor a bufferView, and image 4 is not
  // an object. None of them makes the import fail.
  ASSERT_EQ(model->images.size(), 5u);
  ASSERT_TRUE(model->images[0] && model->images[1]);
  EXPECT_EQ(model->images[0]->width, 32u);
  EXPECT_TRUE(model->images[0]->pixels == model->images[1]->pixels);
  EXPECT_FALSE(model->images[2]);
  EXPECT_FALSE(model->images[3]);
  EXPECT_FALSE(model->images[4]);
  // The material keeps the index of the image that failed.
  EXPECT_EQ(model->materials[0].emissive_texture, std::optional<std::uint64_t>(2));
}

// A model cannot be built without its buffers, so here, unlike with images, a missing or
// undecodable one fails the whole import.
TEST(GltfModel, BufferFailures) {
  EXPECT_EQ(error_of(import_text(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}]})")),
            "buffer 0 has no data");
  // The message shows the resolved name, with the escape decoded and the model's directory in
  // front.
  EXPECT_EQ(error_of(import_text(R"({"asset":{"version":"2.0"},"buffers":[{"uri":"a%20b.bin"}]})")),
            "models/a b.bin was not loaded");
  EXPECT_EQ(error_of(import_text(R"({"asset":{"version":"2.0"},"buffers":[{"uri":"data:x;base64,A*"}]})")),
            "'*' is not a base64 character");
}

}  // namespace

namespace {

// ---- model budget, float range, warnings ----

TEST(GltfModel, PrimitivesShareOneBudget) {
  // Four primitives naming one accessor of 2^24 - 1 positions (no data: zeros).
  std::string primitive = R"({"attributes":{"POSITION":0}})";
  // Without normals the mesh is flat-shaded, so each primitive needs as many new vertices as
  // indices: 2 * 16777215 = 33554430. The accessor alone is within its element limit, but the
  // first primitive already exceeds the model's budget, and its message gives the total up to that
  // point.
  std::string text = R"({"asset":{"version":"2.0"},
    "accessors":[{"componentType":5126,"count":16777215,"type":"VEC3"}],
    "meshes":[{"primitives":[)" +
                     primitive + "," + primitive + "," + primitive + "," + primitive + "]}]}";
  EXPECT_EQ(error_of(import_text(text)),
            "mesh 0 primitive 0: the model would have 33554430 vertices and indices; at most 16777216 are "
            "supported");
  // Over several meshes; with normals the vertices are as many as the positions.
  text = R"({"asset":{"version":"2.0"},
    "accessors":[{"componentType":5126,"count":3,"type":"VEC3"},
                 {"componentType":5125,"count":8388608,"type":"SCALAR"}],
    "meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":0},"indices":1}]},
              {"primitives":[{"attributes":{"POSITION":0,"NORMAL":0},"indices":1}]}]})";
  // Each primitive counts 3 vertices and 8388608 indices, together 8388611. The first fits; the
  // second brings the running total to 16777222, six over the limit, which shows that the budget
  // carries over from mesh to mesh.
  EXPECT_EQ(error_of(import_text(text)),
            "mesh 1 primitive 0: the model would have 16777222 vertices and indices; at most 16777216 are "
            "supported");
}

TEST(GltfModel, NumbersBeyondFloatRangeAreRefused) {
  // `document` holds the members that follow "asset", without the outer braces; the loop below
  // adds those.
  struct Case {
    std::string document;
    std::string message;
  };
  const std::string range = "expected a number within the 32-bit float range, got ";
  // This is 1e39 written out in full, as the messages print it. It is an ordinary 64-bit number
  // but lies beyond the largest 32-bit float, about 3.4e38.
  const std::string digits = "1000000000000000000000000000000000000000";
  // A primitive with uvs (zeros: no data) whose base colour texture has
  // these KHR_texture_transform members.
  auto textured = [](const std::string& members) {
    // The primitive must have texture coordinates and use the material: the transform is checked
    // when it is applied to a primitive, which is why these messages start with the mesh and
    // primitive.
    return R"("accessors":[{"componentType":5126,"count":3,"type":"VEC3"},
        {"componentType":5126,"count":3,"type":"VEC2"}],
      "meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"material":0}]}],
      "materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0,
        "extensions":{"KHR_texture_transform":{)" +
           members + "}}}}}]";
  };
  // Values such as 1e400 overflow even 64 bits and are reported as inf. In the case with two
  // factors of 1e30, each is in range and only the product is not; the digits after 1e60's leading
  // ones appear because 1e30 is rounded to a float before multiplying.
  const Case cases[] = {
      {R"("nodes":[{},{"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,1e39,0,1]}])", "node 1 matrix: " + range + digits},
      {R"("nodes":[{"translation":[0,-1e39,0]}])", "node 0 translation: " + range + "-" + digits},
      {R"("nodes":[{"rotation":[0,0,1e400,1]}])", "node 0 rotation: " + range + "inf"},
      {R"("nodes":[{"scale":[1,1,1e39]}])", "node 0 scale: " + range + digits},
      {R"("materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,1,1e39,1]}}])",
       "material 0 pbrMetallicRoughness.baseColorFactor: " + range + digits},
      {R"("materials":[{},{"pbrMetallicRoughness":{"metallicFactor":1e39}}])",
       "material 1 pbrMetallicRoughness.metallicFactor: " + range + digits},
      {R"("materials":[{"pbrMetallicRoughness":{"roughnessFactor":1e39}}])",
       "material 0 pbrMetallicRoughness.roughnessFactor: " + range + digits},
      {R"("materials":[{"normalTexture":{"index":0,"scale":1e39}}])",
       "material 0 normalTexture.scale: " + range + digits},
      {R"("materials":[{"occlusionTexture":{"index":0,"strength":1e39}}])",
       "material 0 occlusionTexture.strength: " + range + digits},
      {R"("materials":[{"emissiveFactor":[1e39,0,0]}])", "material 0 emissiveFactor: " + range + digits},
      {R"("materials":[{"extensions":{"KHR_materials_emissive_strength":{"emissiveStrength":1e39}}}])",
       "material 0 KHR_materials_emissive_strength.emissiveStrength: " + range + digits},
      {R"("materials":[{"emissiveFactor":[1e30,0,0],
          "extensions":{"KHR_materials_emissive_strength":{"emissiveStrength":1e30}}}])",
       "material 0 emissiveFactor times emissiveStrength: " + range +
           "1000000030094932700000000000000000000000000000000000000000000"},
      {R"("materials":[{"alphaMode":"MASK","alphaCutoff":1e39}])",
       "material 0 alphaCutoff: " + range + digits},
      {R"("materials":[{"alphaMode":"MASK","alphaCutoff":-1e999}])",
       "material 0 alphaCutoff: " + range + "-inf"},
      // Just past the largest float: finite in 64 bits, infinite in 32.
      {R"("nodes":[{"translation":[3.4028236e38,0,0]}])",
       "node 0 translation: " + range + "340282360000000000000000000000000000000"},
      {textured(R"("scale":[1e39,1])"),
       "mesh 0 primitive 0: material 0 KHR_texture_transform.scale: " + range + digits},
      {textured(R"("offset":[0,-1e39])"),
       "mesh 0 primitive 0: material 0 KHR_texture_transform.offset: " + range + "-" + digits},
      {textured(R"("rotation":1e400)"),
       "mesh 0 primitive 0: material 0 KHR_texture_transform.rotation: " + range + "inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(import_text(R"({"asset":{"version":"2.0"},)" + c.document + "}")), c.message)
        << c.document;
  }
  // The largest float itself is in range.
  auto model = import_text(R"({"asset":{"version":"2.0"},"nodes":[{"translation":[3.4028234e38,0,0]}]})");
  ASSERT_TRUE(model) << model.error();
  // Both sides round to the same float, so the value must arrive unchanged rather than as
  // infinity.
  EXPECT_EQ(model->nodes[0].transform.position.x, 3.4028234e38f);
}

// Kept at namespace scope because the log hook below captures nothing and has no other way to
// reach it.
std::vector<std::string> warnings;

// The log hook is global to the process, so it is installed for one test at a time and removed
// afterwards. Otherwise later tests would go on adding to the list.
class GltfWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    warnings.clear();
    ostrel_log::log::set_hook([](const ostrel_log::LogRecord& r) {
      // Other levels and other parts of the library may log during an import; they are filtered
      // out so that the test can compare the complete list.
      if (r.level == ostrel_log::LogLevel::Warn && r.target == "ostrel_assets::gltf")
        warnings.emplace_back(r.message);
    });
  }
  void TearDown() override { ostrel_log::log::set_hook(nullptr); }
};

TEST_F(GltfWarnings, WhatIsSkippedIsLogged) {
  std::vector<std::uint8_t> buffer;
  append<float>(buffer, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  // Each part of the document triggers one warning: a sparse block on the accessor, a primitive of
  // mode 0, a texture that asks for UV set 1, and an image whose three zero bytes match neither
  // the PNG nor the JPEG signature.
  std::string text = model_json(buffer, R"([{"buffer":0,"byteLength":36}])",
                                R"([{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",
      "sparse":{"count":0,"indices":{"bufferView":0,"componentType":5125},"values":{"bufferView":0}}}])",
                                R"(,"meshes":[{"primitives":[{"attributes":{"POSITION":0},"mode":0},
      {"attributes":{"POSITION":0}}]}],
      "materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0,"texCoord":1}}}],
      "textures":[{"source":0}],"images":[{"uri":"data:image/png;base64,AAAA"}])");
  auto model = import_text(text);
  ASSERT_TRUE(model) << model.error();
  // The whole list is compared, so the order counts as well: images, then materials, then
  // primitives as the file lists them. The sparse warning comes last because the skipped primitive
  // does not read accessor 0; the triangle after it does.
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "models/test.gltf: glTF image 0: unsupported image format (PNG and JPEG are supported); drawn "
          "without it",
          "models/test.gltf: glTF texture 0 uses a second UV set, which is not supported yet",
          "models/test.gltf: glTF primitive mode 0 (not triangles) skipped",
          "models/test.gltf: glTF sparse accessors are not supported; accessor 0 may look wrong",
      }));
  // Despite the four warnings the triangle is imported with its base positions.
  ASSERT_EQ(model->meshes[0].size(), 1u);
  EXPECT_EQ(model->meshes[0][0].vertices.size(), 3u);
}

}  // namespace
