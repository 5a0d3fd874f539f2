#include "features/rpa/expression.hpp"

#include <cmath>
#include <string>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::rpa {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// Parentheses, negations and powers nest at most this deep (about 200 parentheses).
constexpr int kMaxDepth = 600;

double finite_or_fail(double value) {
  if (!std::isfinite(value)) throw util::Error("表达式结果不是有效数字");
  return value;
}

class Parser {
 public:
  Parser(std::string_view text, std::string_view variable, double value)
      : text_(text), variable_(variable), value_(value) {}

  double parse_all() {
    double result = sum();
    skip_space();
    if (pos_ < text_.size()) throw util::Error("表达式没有解析完");
    return finite_or_fail(result);
  }

 private:
  struct Nest {
    explicit Nest(int& depth) : depth_(depth) {
      if (++depth_ > kMaxDepth) throw util::Error("表达式嵌套过深");
    }
    ~Nest() { --depth_; }
    int& depth_;
  };

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
      ++pos_;
    }
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_power() const {
    return pos_ + 1 < text_.size() && text_[pos_] == '*' && text_[pos_ + 1] == '*';
  }

  double sum() {
    double left = product();
    for (;;) {
      skip_space();
      if (at('+')) {
        ++pos_;
        left = left + product();
      } else if (at('-')) {
        ++pos_;
        left = left - product();
      } else {
        break;
      }
    }
    return finite_or_fail(left);
  }

  double product() {
    double left = unary();
    for (;;) {
      skip_space();
      if (at('*') && !at_power()) {
        ++pos_;
        left = left * unary();
      } else if (at('/') || at('%')) {
        bool divide = at('/');
        ++pos_;
        double right = unary();
        if (std::fabs(right) < kEpsilon) throw util::Error("除数不能为 0");
        left = divide ? left / right : std::fmod(left, right);
      } else {
        break;
      }
    }
    return finite_or_fail(left);
  }

  double unary() {
    Nest nest(depth_);
    for (;;) {
      skip_space();
      if (!at('+')) break;
      ++pos_;
    }
    if (at('-')) {
      ++pos_;
      return -unary();
    }
    return power();
  }

  double power() {
    Nest nest(depth_);
    double base = primary();
    skip_space();
    if (!at_power()) return base;
    pos_ += 2;
    double exponent = power();
    return finite_or_fail(std::pow(base, exponent));
  }

  double primary() {
    skip_space();
    if (pos_ >= text_.size()) throw util::Error("表达式不合法");
    char c = text_[pos_];
    if ((c >= '0' && c <= '9') || c == '.') return number();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return identifier();
    if (c == '(') {
      Nest nest(depth_);
      ++pos_;
      double inner = sum();
      skip_space();
      if (!at(')')) throw util::Error("表达式缺少右括号");
      ++pos_;
      return inner;
    }
    throw util::Error("表达式不合法");
  }

  double number() {
    std::size_t start = pos_;
    bool dot = false;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '.' && !dot) {
        dot = true;
      } else if (c < '0' || c > '9') {
        break;
      }
      ++pos_;
    }
    std::string_view run = text_.substr(start, pos_ - start);
    auto result = util::parse_double(run);
    if (!result) throw util::Error("数字「" + std::string(run) + "」不合法");
    return *result;
  }

  double identifier() {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      bool word =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) break;
      ++pos_;
    }
    if (variable_.empty()) throw util::Error("表达式里不能出现变量");
    if (text_.substr(start, pos_ - start) != variable_)
      throw util::Error("表达式里只能使用 " + std::string(variable_));
    return value_;
  }

  std::string_view text_;
  std::string_view variable_;
  double value_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

double evaluate_math_expression(std::string_view text, std::string_view variable, double value) {
  return Parser(text, variable, value).parse_all();
}

bool evaluate_condition_expression(std::string_view text, std::string_view variable, double value) {
  std::string_view condition = util::trim_unicode(text);
  if (condition.empty()) throw util::Error("条件不能为空");
  long depth = 0;
  std::size_t at = std::string_view::npos;
  std::size_t width = 0;
  for (std::size_t i = 0; i < condition.size(); ++i) {
    char c = condition[i];
    if (c == '(') {
      ++depth;
      continue;
    }
    if (c == ')') {
      --depth;
      continue;
    }
    if (depth != 0) continue;
    std::string_view two = condition.substr(i, 2);
    if (two == ">=" || two == "<=" || two == "==" || two == "!=") {
      at = i;
      width = 2;
      break;
    }
    if (c == '<' || c == '>') {
      at = i;
      width = 1;
      break;
    }
  }
  if (at == std::string_view::npos)
    return evaluate_math_expression(condition, variable, value) != 0;
  std::string_view op = condition.substr(at, width);
  std::string_view left_text = util::trim_unicode(condition.substr(0, at));
  std::string_view right_text = util::trim_unicode(condition.substr(at + width));
  if (left_text.empty() || right_text.empty()) throw util::Error("比较两边都不能为空");
  double left = evaluate_math_expression(left_text, variable, value);
  double right = evaluate_math_expression(right_text, variable, value);
  bool equal = std::fabs(left - right) <= (std::fmax(std::fabs(left), std::fabs(right)) + 1) * 1e-9;
  if (op == ">") return left > right;
  if (op == "<") return left < right;
  if (op == ">=") return left >= right;
  if (op == "<=") return left <= right;
  if (op == "==") return equal;
  return !equal;
}

double rpa_map_operation(const std::string& op, double x, double operand) {
  double result = 0;
  if (op == "add") result = x + operand;
  else if (op == "subtract") result = x - operand;
  else if (op == "multiply") result = x * operand;
  else if (op == "divide") {
    if (std::fabs(operand) < 2.220446049250313e-16) throw util::Error("除数不能为 0");
    result = x / operand;
  } else if (op == "power") result = std::pow(x, operand);
  else throw util::Error("不支持的运算：" + op);
  if (!std::isfinite(result)) throw util::Error("映射结果不是有效数字");
  return result;
}

}  // namespace halcyra::rpa
