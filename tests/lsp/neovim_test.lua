-- neovim as tolva-lsp's client: opens a file with mistakes, then checks the diagnostics
-- neovim placed (its own conversion of the server's UTF-16 ranges to byte columns), a
-- completion after an edit, a hover and a definition. Run headless by neovim_test.py,
-- which sets TOLVA_LSP and TOLVA_FILE; any failure quits with status 1.
local failures = {}

local function check(what, ok, detail)
  if not ok then
    table.insert(failures, what .. ": " .. vim.inspect(detail))
  end
end

local function main()
  local file = os.getenv("TOLVA_FILE")
  vim.cmd("edit " .. vim.fn.fnameescape(file))
  local buf = vim.api.nvim_get_current_buf()
  local lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
  local client_id = vim.lsp.start_client({
    name = "tolva",
    cmd = { os.getenv("TOLVA_LSP") },
    root_dir = vim.fn.fnamemodify(file, ":h"),
  })
  assert(client_id, "the server did not start")
  vim.lsp.buf_attach_client(buf, client_id)
  local client = vim.lsp.get_client_by_id(client_id)

  local found = vim.wait(20000, function() return #vim.diagnostic.get(buf) > 0 end, 20)
  assert(found, "no diagnostics arrived")
  local diagnostics = vim.diagnostic.get(buf)
  table.sort(diagnostics, function(a, b) return a.lnum < b.lnum end)
  -- Line 4 has "é" and "😀" (2 and 4 bytes, 1 and 2 UTF-16 units) before "dupp".
  local line = lines[4]
  local column = line:find("dupp", 1, true) - 1
  check("diagnostic count", #diagnostics == 2, diagnostics)
  local first = diagnostics[1] or {}
  check("dupp's place", first.lnum == 3 and first.col == column and first.end_col == column + 4,
        first)
  check("dupp's code", first.code == "unknown-word", first)
  check("dupp's severity", first.severity == vim.diagnostic.severity.WARN, first)
  check("dupp's message", (first.message or ""):find("did you mean 'dup'", 1, true), first)
  local second = diagnostics[2] or {}
  check("$totl's place", second.lnum == 5 and second.col == lines[6]:find("$totl", 1, true) - 1,
        second)

  local function request(method, params)
    local answer, err = client.request_sync(method, params, 20000, buf)
    assert(answer and not answer.err, method .. " failed: " .. vim.inspect(err or answer))
    return answer.result
  end
  local function at(row, text)
    local byte = lines[row + 1]:find(text, 1, true) - 1
    vim.api.nvim_win_set_cursor(0, { row + 1, byte })
    return vim.lsp.util.make_position_params()
  end

  -- An edit that neovim sends as a change: a new last line being typed.
  vim.api.nvim_buf_set_lines(buf, -1, -1, false, { "1 $to" })
  lines = vim.api.nvim_buf_get_lines(buf, 0, -1, false)
  local last = #lines - 1
  vim.api.nvim_win_set_cursor(0, { last + 1, 5 })
  local params = vim.lsp.util.make_position_params()
  params.position.character = 5
  local result = request("textDocument/completion", params)
  local items = vim.lsp.util.text_document_completion_list_to_complete_items(result, "to")
  local words = {}
  for _, item in ipairs(items) do words[item.word] = item end
  check("completion of $to", words.total ~= nil and #items == 1, items)

  local hover = request("textDocument/hover", at(1, "dup"))
  check("hover on dup", hover and hover.contents.value:find("( a -- a a )", 1, true), hover)
  hover = request("textDocument/hover", at(4, "sq"))
  check("hover on sq", hover and hover.contents.value:find(":sq dup * ;", 1, true), hover)

  local definition = request("textDocument/definition", at(4, "sq"))
  check("definition of sq", definition and #definition == 1 and
        definition[1].range.start.line == 1 and definition[1].range.start.character == 0,
        definition)
  definition = request("textDocument/definition", at(5, "$total"))
  check("definition of $total", definition and definition[1].range.start.line == 2, definition)

  client.stop()
  vim.wait(5000, function() return client.is_stopped() end, 20)
end

local ok, err = pcall(main)
if not ok then table.insert(failures, "error: " .. tostring(err)) end
for _, failure in ipairs(failures) do io.stdout:write("FAIL " .. failure .. "\n") end
if #failures == 0 then
  io.stdout:write("neovim: every check passed\n")
  vim.cmd("qall!")
else
  vim.cmd("cquit 1")
end
