// encipher / decipher: turn plain data files into stored copies and back, under the configured
// stored-copy key. RC4 is symmetric, so both commands run the same transformation; they differ
// in what they call their files. "--key scramble" uses the scramble key instead, to read what a
// working copy held when the loader scrambled it.
#include <memory>
#include <string>

#include "Commands.h"
#include "KX_Crypto.h"
#include "QmxKeys.h"
#include "Streams.h"
#include "SysUtils.h"

namespace qmxtool {

namespace {

// The output must never name the input, however spelt (another relative path, a different
// case on Windows, a link): the input is the only copy of its data.
void RefuseSameFile(const std::string& input, const std::string& output) {
  if (qmx::SameFile(input, output))
    throw qmx::Exception(qmx::Format("Output file %s is the input file %s; choose another output name", output, input));
}

// Reads input whole, transforms it in one call under the chosen key and writes output afresh.
void TransformFile(const std::string& input, const std::string& output, const std::string& key) {
  RefuseSameFile(input, output);
  qmx::TMemoryStream stream;
  stream.LoadFromFile(input);
  qmx::TKX_Crypto crypto;
  crypto.CryptBlock(stream.Memory(), stream.Size(), key == "scramble" ? qmx::keys::ScrambleKey : qmx::keys::StoredCopyKey);
  stream.SaveToFile(output);
}

void AddTransform(CLI::App& app, const char* name, const char* description, const char* inputName,
                  const char* inputHelp, const char* outputName, const char* outputHelp) {
  CLI::App* cmd = app.add_subcommand(name, description);
  auto input = std::make_shared<std::string>();
  auto output = std::make_shared<std::string>();
  cmd->add_option(inputName, *input, inputHelp)->required();
  cmd->add_option(outputName, *output, outputHelp)->required();
  auto key = std::make_shared<std::string>("stored");
  cmd->add_option("--key", *key, "Which configured key: stored (the stored copies', default) or scramble "
                                 "(the one the loader scrambles working copies with)")
      ->check(CLI::IsMember({"stored", "scramble"}));
  cmd->callback([input, output, key] { TransformFile(*input, *output, *key); });
}

}  // namespace

void AddCipherCommands(CLI::App& app) {
  AddTransform(app, "encipher",
               "Encipher a plain data file into a stored copy (RC4 under the configured stored-copy key)",
               "plain", "Plain data file to read", "stored",
               "Stored copy to write (created or replaced; never the plain file itself)");
  AddTransform(app, "decipher",
               "Decipher a stored copy into its plain data file (RC4 under the configured stored-copy key)",
               "stored", "Stored copy to read", "plain",
               "Plain data file to write (created or replaced; never the stored copy itself)");
}

}  // namespace qmxtool
