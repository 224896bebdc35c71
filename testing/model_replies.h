// Replies of a chat-completions service for the model step's tests, fuzzer
// and benchmark: typical reply objects for both prompts and the body that
// carries one.
#pragma once

#include <string>
#include <string_view>

namespace server::model::testing {

// A typical reply object of prompt A: four questions, one intervention and
// two alternatives, target ages 13–17.
std::string GoodHypothesis();

// A typical reply object of prompt B: four impacts, six parties, six risks.
std::string GoodAssessment();

// A chat-completions body with content as choices[0].message.content, the
// model "fake-1", fingerprint "fp-1" and usage 100 in, 50 out.
std::string CompletionBody(std::string_view content);

// s with the first occurrence of from replaced by to (s unchanged without one).
std::string Replace(std::string s, std::string_view from, std::string_view to);

}  // namespace server::model::testing
