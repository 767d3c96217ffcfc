#include "shell/quit_question.h"

#include <gtest/gtest.h>

#include <string>

namespace app_lib::shell {
namespace {

struct QuestionCase {
  std::string name;
  bool unsaved_edits;
  bool page_answers;
  QuitQuestion want;
};

// A page that does not answer is never handed the question (it could not take it, nor end the
// run), yet its unsaved edits are not dropped without the user's word.
TEST(QuitQuestionTest, WhoIsAskedBeforeAQuit) {
  for (const auto& c : {
           QuestionCase{"nothing unsaved, the page answers", false, true, QuitQuestion::None},
           QuestionCase{"nothing unsaved, the page does not answer", false, false, QuitQuestion::None},
           QuestionCase{"unsaved edits, the page answers", true, true, QuitQuestion::Page},
           QuestionCase{"unsaved edits, the page does not answer", true, false, QuitQuestion::Shell},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quit_question(c.unsaved_edits, c.page_answers), c.want);
  }
}

}  // namespace
}  // namespace app_lib::shell
