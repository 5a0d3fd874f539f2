#include "features/rpa_triggers/page_scripts.hpp"

#include <string>

namespace halcyra::rpa_triggers {

namespace {

// The element's CSS path: a unique id, else tag names with :nth-of-type up to an element
// with a unique id or below the body.
constexpr const char* kPathFunctions = R"JS(
  const unique = (sel) => { try { return document.querySelectorAll(sel).length === 1; } catch (e) { return false; } };
  const idForm = (el) => el.id ? '#' + CSS.escape(el.id) : '';
  const path = (el) => {
    if (!(el instanceof Element)) return '';
    if (el.id && unique(idForm(el))) return idForm(el);
    const parts = [];
    let node = el;
    while (node instanceof Element && node !== document.body && node !== document.documentElement) {
      if (node.id && unique(idForm(node))) { parts.unshift(idForm(node)); break; }
      const parent = node.parentElement;
      if (!parent) break;
      const tag = node.tagName.toLowerCase();
      const same = Array.from(parent.children).filter((c) => c.tagName === node.tagName);
      parts.unshift(same.length > 1 ? tag + ':nth-of-type(' + (same.indexOf(node) + 1) + ')' : tag);
      node = parent;
    }
    return parts.length ? parts.join(' > ') : el.tagName.toLowerCase();
  };
  const hintStyle = 'position:fixed;top:12px;left:50%;transform:translateX(-50%);max-width:70%;' +
    'color:#fff;font:13px/1.4 sans-serif;padding:8px 14px;border-radius:8px;';
)JS";

constexpr const char* kPickerBody = R"JS(
  if (window.__ferrowindPickerOn) return true;
  window.__ferrowindPickerOn = true;
  const layer = document.createElement('div');
  layer.style.cssText = 'position:fixed;inset:0;z-index:2147483646;pointer-events:none;';
  const frame = document.createElement('div');
  frame.style.cssText = 'position:fixed;display:none;border:2px solid #2563eb;background:rgba(37,99,235,.16);border-radius:3px;';
  const hint = document.createElement('div');
  hint.style.cssText = hintStyle + 'background:#1e3a8a;';
  hint.textContent = '按住 Ctrl（Mac 为 ⌘）再点击要选取的元素';
  layer.appendChild(frame);
  layer.appendChild(hint);
  document.documentElement.appendChild(layer);
  const under = (e) => {
    const el = document.elementFromPoint(e.clientX, e.clientY);
    return el && !layer.contains(el) ? el : null;
  };
  const byAttribute = (el) => {
    for (const name of ['data-testid', 'data-test', 'name', 'aria-label']) {
      const value = el.getAttribute(name);
      if (!value) continue;
      const probe = el.tagName.toLowerCase() + '[' + name + '="' + CSS.escape(value) + '"]';
      if (unique(probe)) return probe;
    }
    return '';
  };
  const selectorOf = (el) => {
    if (el.id && unique(idForm(el))) return idForm(el);
    return byAttribute(el) || path(el);
  };
  const move = (e) => {
    const el = under(e);
    if (!el) { frame.style.display = 'none'; return; }
    const r = el.getBoundingClientRect();
    frame.style.left = r.left + 'px';
    frame.style.top = r.top + 'px';
    frame.style.width = Math.max(2, r.width) + 'px';
    frame.style.height = Math.max(2, r.height) + 'px';
    frame.style.display = 'block';
  };
  const click = (e) => {
    if (!(e.ctrlKey || e.metaKey)) return;
    const el = under(e);
    if (!el) return;
    e.preventDefault();
    e.stopPropagation();
    const text = (el.innerText || el.textContent || '').trim().slice(0, 80);
    const selector = selectorOf(el);
    window.__ferrowindPicked = { selector, tag: el.tagName.toLowerCase(), text };
    hint.textContent = '已选取：' + selector;
  };
  document.addEventListener('mousemove', move, true);
  document.addEventListener('click', click, true);
  window.__ferrowindPickerStop = () => {
    document.removeEventListener('mousemove', move, true);
    document.removeEventListener('click', click, true);
    layer.remove();
    window.__ferrowindPickerOn = false;
  };
  return true;
})())JS";

constexpr const char* kPickerRead = R"JS((() => {
  const picked = window.__ferrowindPicked === undefined ? null : window.__ferrowindPicked;
  window.__ferrowindPicked = null;
  return { active: window.__ferrowindPickerOn === true, picked };
})())JS";

constexpr const char* kRecorderBody = R"JS(
  if (window.__ferrowindRecordOn) return true;
  if (!Array.isArray(window.__ferrowindRecorded)) window.__ferrowindRecorded = [];
  window.__ferrowindRecordPaused = false;
  const make = (tag, css) => { const el = document.createElement(tag); el.style.cssText = css; return el; };
  const layer = make('div', 'position:fixed;inset:0;z-index:2147483646;pointer-events:none;');
  const frame = make('div', 'position:fixed;display:none;border:2px solid #e11d48;background:rgba(225,29,72,.12);border-radius:3px;pointer-events:none;');
  const button = make('button', 'position:fixed;display:none;width:20px;height:20px;padding:0;border:0;border-radius:4px;background:#e11d48;color:#fff;font:12px/20px sans-serif;cursor:pointer;pointer-events:auto;z-index:2147483647;');
  button.type = 'button';
  button.textContent = '≡';
  const menu = make('div', 'position:fixed;display:none;min-width:168px;max-height:320px;overflow:auto;background:#fff;color:#111;border:1px solid #e5e7eb;border-radius:8px;box-shadow:0 8px 24px rgba(0,0,0,.18);font:13px/1.4 sans-serif;pointer-events:auto;z-index:2147483647;');
  const hint = make('div', hintStyle + 'background:#9f1239;pointer-events:none;');
  hint.textContent = '录制中：悬停元素后点红色按钮选择动作，输入内容会自动记下';
  [frame, button, menu, hint].forEach((el) => layer.appendChild(el));
  document.documentElement.appendChild(layer);
  const inOverlay = (el) => el && layer.contains(el);
  let hovered = null, rect = null, timer = null, chosen = null, menuOpen = false;
  const under = (e) => {
    for (const el of document.elementsFromPoint(e.clientX, e.clientY))
      if (!inOverlay(el) && el !== document.body && el !== document.documentElement) return el;
    return null;
  };
  const fieldValue = (el) => {
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) return el.value || '';
    if (el.isContentEditable) return (el.innerText || '').trim();
    return '';
  };
  const isField = (el) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el.isContentEditable;
  const forget = () => { hovered = null; rect = null; };
  const closeMenu = () => { menu.style.display = 'none'; menu.innerHTML = ''; menuOpen = false; };
  const record = (kind) => {
    if (chosen instanceof Element) {
      window.__ferrowindRecorded.push({ kind, selector: path(chosen),
        text: kind === 'input' ? fieldValue(chosen) : chosen.tagName.toLowerCase(), at: Date.now() });
    }
    closeMenu();
    button.style.display = 'none';
    forget();
  };
  const tree = [
    ['获取元素信息', [['获取文字内容', 'get-text'], ['获取源代码', 'get-html'], ['获取链接地址', 'get-link'], ['获取元素属性', 'get-attr']]],
    ['输入', 'input'], ['鼠标移动到这里', 'hover'],
    ['点击', [['点击', 'click'], ['双击', 'double-click'], ['右键点击', 'right-click']]],
    ['等待元素', [['等待元素出现', 'wait-show'], ['等待元素消失', 'wait-hide']]],
    ['截图', 'screenshot'],
  ];
  const list = (rows, top) => {
    menu.innerHTML = '';
    const all = top ? rows : [['返回', null]].concat(rows);
    for (const [label, target] of all) {
      const row = make('button', 'display:block;width:100%;text-align:left;border:0;background:#fff;padding:7px 10px;cursor:pointer;');
      row.type = 'button';
      row.textContent = Array.isArray(target) ? label + '  ›' : label;
      row.onmouseenter = () => { row.style.background = '#f3f4f6'; };
      row.onmouseleave = () => { row.style.background = '#fff'; };
      row.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (target === null) list(tree, true);
        else if (Array.isArray(target)) list(target, false);
        else record(target);
      });
      menu.appendChild(row);
    }
  };
  const move = (e) => {
    if (window.__ferrowindRecordPaused || menuOpen || inOverlay(e.target)) return;
    if (rect && e.clientX >= rect.left && e.clientX <= rect.left + rect.width &&
        e.clientY >= rect.top && e.clientY <= rect.top + rect.height) return;
    const el = under(e);
    if (!el) { clearTimeout(timer); button.style.display = 'none'; frame.style.display = 'none'; forget(); return; }
    const r = el.getBoundingClientRect();
    if (rect && Math.abs(r.left - rect.left) < 2 && Math.abs(r.top - rect.top) < 2 &&
        Math.abs(r.width - rect.width) < 2 && Math.abs(r.height - rect.height) < 2) return;
    hovered = el; chosen = el;
    rect = { left: r.left, top: r.top, width: r.width, height: r.height };
    frame.style.left = r.left + 'px'; frame.style.top = r.top + 'px';
    frame.style.width = Math.max(2, r.width) + 'px'; frame.style.height = Math.max(2, r.height) + 'px';
    frame.style.display = 'block';
    button.style.display = 'none';
    clearTimeout(timer);
    timer = setTimeout(() => {
      if (menuOpen || hovered !== el) return;
      const now = el.getBoundingClientRect();
      button.style.left = Math.max(8, now.right - 10) + 'px';
      button.style.top = Math.max(8, now.top - 10) + 'px';
      button.style.display = 'block';
      chosen = el;
    }, 200);
  };
  button.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (!chosen) return;
    menuOpen = true;
    const b = button.getBoundingClientRect();
    menu.style.left = b.left + 'px';
    menu.style.top = (b.bottom + 4) + 'px';
    menu.style.display = 'block';
    list(tree, true);
  });
  const typed = (e) => {
    if (window.__ferrowindRecordPaused) return;
    const el = e.target;
    if (!(el instanceof Element) || inOverlay(el) || !isField(el)) return;
    const selector = path(el);
    if (!selector) return;
    const value = fieldValue(el);
    const items = window.__ferrowindRecorded;
    const last = items[items.length - 1];
    if (last && last.kind === 'input' && last.selector === selector) last.text = value;
    else items.push({ kind: 'input', selector, text: value, at: Date.now() });
  };
  const press = (e) => {
    if (menuOpen && !menu.contains(e.target) && e.target !== button) closeMenu();
  };
  document.addEventListener('mousemove', move, true);
  document.addEventListener('input', typed, true);
  document.addEventListener('change', typed, true);
  document.addEventListener('mousedown', press, true);
  window.__ferrowindRecordStop = () => {
    clearTimeout(timer);
    document.removeEventListener('mousemove', move, true);
    document.removeEventListener('input', typed, true);
    document.removeEventListener('change', typed, true);
    document.removeEventListener('mousedown', press, true);
    layer.remove();
    window.__ferrowindRecordOn = false;
  };
  if (/^https?:/i.test(location.href))
    window.__ferrowindRecorded.push({ kind: 'open', selector: 'page', text: location.href, at: Date.now() });
  window.__ferrowindRecordOn = true;
  return true;
};
if (document.documentElement) return install();
document.addEventListener('DOMContentLoaded', () => install(), { once: true });
return true;
})())JS";

constexpr const char* kRecorderRead = R"JS((() => {
  const items = Array.isArray(window.__ferrowindRecorded) ? window.__ferrowindRecorded : [];
  window.__ferrowindRecorded = [];
  return { active: window.__ferrowindRecordOn === true, items };
})())JS";

}  // namespace

const char* picker_read_script() { return kPickerRead; }
const char* recorder_read_script() { return kRecorderRead; }

const std::string& picker_script() {
  static const std::string script = std::string("(() => {") + kPathFunctions + kPickerBody;
  return script;
}

const std::string& recorder_script() {
  static const std::string script =
      std::string("(() => { const install = () => {") + kPathFunctions + kRecorderBody;
  return script;
}

}  // namespace halcyra::rpa_triggers
