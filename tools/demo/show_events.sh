#!/usr/bin/env bash
# Turns gateway-sim's JSON lines into a short story a person can read: what the gateway sent
# (>>) and what the agent reported back (<<). The many small reports of a scan are summed up:
# a window's "scan" updates, tag arrivals and departures, and acknowledgements in a row each
# become one line, written when the next thing worth its own line happens.
# DEMO_EPC, when set, names a tag the summaries point out when it was read.
exec jq --unbuffered -rn --arg watch "${DEMO_EPC:-}" '
  def id: "\(.id.thingId // 0)" + (if (.id.name // "") != "" then " \(.id.name)" else "" end);
  def text:
    if type == "string" and . != "" then explode | map(select(. >= 32)) | implode else tojson end;
  def plural($n; $word): "\($n) \($word)" + (if $n == 1 then "" else "s" end);

  # The pending summaries, in the order they began.
  def flush_only($keys):
    [.pending | to_entries[] | select(.key | IN($keys[])) | .value] | sort_by(.seq)
    | map(.line) | .[];
  def flush: flush_only(["ack", "presence", "scan"]);
  def summary($key; $seq; $line):
    .pending[$key] = {seq: (.pending[$key].seq // $seq), line: $line};

  # A window'"'"'s list: texts in the read log ("reads", "unique"), structures with "records".
  def scan_line:
    (if (.[0] | type) == "object" then {tags: length, reads: (map(.reads // 1) | add), epcs: map(.epc)}
     else {tags: (unique | length), reads: length, epcs: .} end) as $s
    | "<< scan: \(plural($s.tags; "tag")) in this window, \(plural($s.reads; "read"))"
      + (if $watch != "" and ($s.epcs | index($watch)) != null then ", \($watch) among them"
         else "" end);

  def presence_line:
    "<< presence: " + ([
        (if .arrived > 0 then "\(plural(.arrived; "tag")) arrived" else empty end),
        (if .departed > 0 then "\(plural(.departed; "tag")) departed" else empty end)
      ] | join(", "));

  # One event: the state after it, and the lines it lets out.
  def step($e; $n):
    if $e.event == "update" and ([$e.update.deltas[] | select(.id.name == "scan")] | length) > 0
       and ($e.update.deltas | length) == 1 then
      ($e.update.deltas[0].value.value) as $list
      | if ($list | type) == "array" and ($list | length) > 0 then
          summary("scan"; $n; $list | scan_line) | .out = []
        else .out = [] end  # a window starting empty says nothing yet
    elif $e.event == "trigger" and
         ($e.trigger.id.name == "tag_arrived" or $e.trigger.id.name == "tag_departed") then
      (.presence // {arrived: 0, departed: 0}) as $p
      | (if $e.trigger.id.name == "tag_arrived" then
           $p | .arrived += 1
         else $p | .departed += 1 end) as $q
      | .presence = $q | summary("presence"; $n; $q | presence_line) | .out = []
    elif $e.event == "ack" and ($e.greeting | not) then
      "\($e.ack.status // "UNKNOWN")" as $status
      | ((.acks // {}) | .[$status] += 1) as $acks
      | .acks = $acks
      | summary("ack"; $n; "<< ack " + ($acks | to_entries | map(
          .key + (if .value > 1 then " ×\(.value)" else "" end)) | join(", ")))
      | .out = []
    else
      ($e | if .event == "listening" then "   gateway listening on \(.address):\(.port)"
      elif .event == "stream" then "   agent \(.agent.id // "?") opened the command stream"
      elif .event == "sent" then
        (.command | to_entries[0]) as $c
        | if $c.key == "communicationStatus" then ">> gateway state \($c.value.status // "ERROR")"
          elif $c.key == "action" then ">> action \($c.value.id.name) \($c.value.request.input // {} | tojson)"
          elif $c.key == "config" then ">> configuration \($c.value.value | tojson)"
          else ">> \($c.key) \($c.value | id)" end
      elif .event == "ack" then "<< greeting"
      elif .event == "update" then
        "<< " + ([.update.deltas[] | "\(.id.name) = \(.value.value | text)"] | join(", "))
      elif .event == "trigger" then
        if .trigger.id.name == "state" then
          "<< state \(.trigger.value.value.status // "?")"
          + (if (.trigger.value.value.reason // "") != "" then " (\(.trigger.value.value.reason))"
             else "" end)
        else "<< \(.trigger.id.name) \(.trigger.value.value | text)" end
      elif .event == "action_response" then
        .action_response as $r
        | "<< response \($r.id.name): \($r.actionExecuted.status // "UNKNOWN")"
          + (if $r.actionExecuted.output != null then " \($r.actionExecuted.output | text)" else "" end)
      elif .event == "stream_end" then "   command stream ended"
      else "   \(.event)" end) as $line
      # What the gateway sends does not end a window: its tally goes on past the line.
      | if $e.event == "sent" then
          .out = [flush_only(["ack"])] + [$line] | del(.pending.ack) | .acks = {}
        else .out = [flush] + [$line] | .pending = {} | .acks = {} | .presence = null end
    end;

  foreach (inputs, {event: "__end"}) as $e ({pending: {}, n: 0};
    .n += 1
    | if $e.event == "__end" then .out = [flush]
      else step($e; .n) end;
    .out[])
' 2>/dev/null
