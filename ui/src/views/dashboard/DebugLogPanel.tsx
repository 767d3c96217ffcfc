import { useEffect, useRef } from "react";
import { Terminal, Trash2 } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "../../components/ui/card";
import { cn } from "../../lib/utils";
import type { LogEntry, LogLevel } from "./rules";

const LEVEL_COLOURS: Record<LogLevel, string> = {
  info: "text-success",
  warn: "text-warning",
  error: "text-destructive",
  debug: "text-text-muted",
};

export function DebugLogPanel({ logs, onClear }: { logs: LogEntry[]; onClear: () => void }) {
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = box.current;
    el?.scrollTo?.({ top: el.scrollHeight, behavior: "smooth" });
  }, [logs]);

  return (
    <Card>
      <CardHeader className="flex-row items-center justify-between space-y-0">
        <CardTitle className="flex items-center gap-2 text-base">
          <Terminal className="h-4 w-4" />
          Debug Logs
        </CardTitle>
        <Button variant="ghost" size="icon-sm" title="Clear logs" aria-label="Clear logs" onClick={onClear}>
          <Trash2 className="h-4 w-4" />
        </Button>
      </CardHeader>
      <CardContent>
        <div ref={box} role="log" className="inset h-48 overflow-y-auto p-4 font-mono text-xs select-text">
          {logs.length === 0 ? (
            <p className="text-text-muted">No logs yet...</p>
          ) : (
            logs.map((entry, i) => (
              <div key={i} className="flex gap-2">
                <span className="shrink-0 text-text-muted">{entry.timestamp.toLocaleTimeString()}</span>
                <span className={cn("shrink-0", LEVEL_COLOURS[entry.level])}>[{entry.level.toUpperCase()}]</span>
                <span className="text-text-primary break-all">{entry.message}</span>
              </div>
            ))
          )}
        </div>
      </CardContent>
    </Card>
  );
}
