#!/usr/bin/env bash
# Turns gateway-sim's JSON lines into one short line a person can read: what the gateway sent
# (>>) and what the agent reported back (<<).
exec jq --unbuffered -r '
  def id: "\(.id.thingId // 0)" + (if (.id.name // "") != "" then " \(.id.name)" else "" end);
  def text: if type == "string" then explode | map(select(. >= 32)) | implode else tojson end;
  if .event == "listening" then "   gateway listening on \(.address):\(.port)"
  elif .event == "stream" then "   agent \(.agent.id // "?") opened the command stream"
  elif .event == "sent" then
    (.command | to_entries[0]) as $c
    | if $c.key == "communicationStatus" then ">> gateway state \($c.value.status // "ERROR")"
      elif $c.key == "action" then ">> action \($c.value.id.name) \($c.value.request.input // {} | tojson)"
      elif $c.key == "config" then ">> configuration \($c.value.value | tojson)"
      else ">> \($c.key) \($c.value | id)" end
  elif .event == "ack" then
    if .greeting then "<< greeting" else "<< ack \(.ack.status // "UNKNOWN") \(.ack.msg // "")" end
  elif .event == "update" then
    .update.deltas[]
    | if .id.name == "scan" and (.value.value | type) == "array" then
        "<< scan: \(.value.value | length) tag(s) in this window, newest \(.value.value | last)"
      else "<< \(.id.name) = \(.value.value | text)" end
  elif .event == "trigger" then
    "<< state \(.trigger.value.value.status // "?") \(.trigger.value.value.reason // "")"
  elif .event == "action_response" then
    .action_response as $r
    | "<< response \($r.id.name): \($r.actionExecuted.status // "UNKNOWN")"
      + (if $r.actionExecuted.output != null then " \($r.actionExecuted.output | text)" else "" end)
  elif .event == "stream_end" then "   command stream ended"
  else "   \(.event)" end
' 2>/dev/null
