import { useEffect, useRef, useState } from "react";
import { CircleCheck, Download, Loader2, TriangleAlert, X } from "lucide-react";
import { Button } from "../components/ui/button";
import { cancelUpdate, checkForUpdate, failureText, meansNoRelease } from "../lib/updater";
import { userMessage } from "../lib/userMessages";

interface FoundUpdate {
  version: string;
  notes?: string;
}

// The band above the main layout while an update exists: it checks again on its own, shows the
// release, and installs it on "Update Now".
export function UpdateBanner({ onDismiss }: { onDismiss: () => void }) {
  const [update, setUpdate] = useState<FoundUpdate | null>(null);
  const [checking, setChecking] = useState(true);
  const [downloading, setDownloading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [downloaded, setDownloaded] = useState(false);
  // The install finished although Cancel was pressed: the new version was already in place.
  const [installedDespiteCancel, setInstalledDespiteCancel] = useState(false);

  // Set by "Cancel": the install's rejection that follows is the cancel, not a failure.
  const cancelled = useRef(false);

  // The parent hands a fresh function on every render; the check must not restart for that.
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;

  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      const info = await checkForUpdate();
      if (info.available && info.version) {
        setUpdate({ version: info.version, notes: info.notes });
      } else {
        dismiss.current();
      }
    } catch (e) {
      const text = failureText(e);
      if (meansNoRelease(text)) {
        dismiss.current();
        return;
      }
      console.error("Update check failed:", text);
      setError(userMessage(e, "check-update"));
    }
    setChecking(false);
  };

  const install = async () => {
    cancelled.current = false;
    setDownloading(true);
    setError(null);
    try {
      const info = await checkForUpdate();
      if (!info.available) {
        dismiss.current();
        return;
      }
      // Cancelled during the fresh check: no download is started.
      if (cancelled.current) {
        setDownloading(false);
        return;
      }
      await info.download();
      // A cancel stops the install up to the moment the new version takes the old one's
      // place; a download that still resolves was installed before the cancel arrived.
      setInstalledDespiteCancel(cancelled.current);
      setDownloaded(true);
    } catch (e) {
      if (!cancelled.current) {
        console.error("Update install failed:", e);
        setError(userMessage(e, "install-update"));
      }
      setDownloading(false);
    }
  };

  const cancel = async () => {
    cancelled.current = true;
    try {
      await cancelUpdate();
    } catch (e) {
      // The install goes on; its own outcome is shown when it comes.
      cancelled.current = false;
      console.error(failureText(e));
    }
  };

  useEffect(() => {
    void check();
    // Once per mount; "Retry" checks again.
  }, []);

  const dismissButton = (
    <Button variant="ghost" size="icon-sm" title="Dismiss" aria-label="Dismiss" onClick={() => dismiss.current()}>
      <X className="h-4 w-4" />
    </Button>
  );

  let content: React.ReactNode = null;
  if (downloaded) {
    content = (
      <>
        <div className="flex items-center gap-3">
          <CircleCheck className="h-5 w-5 text-success" />
          <div>
            <p className="font-medium text-text-primary">
              {installedDespiteCancel ? "Update installed before it could be cancelled" : "Update downloaded successfully"}
            </p>
            <p className="text-sm text-text-secondary">The app will restart to complete the installation</p>
          </div>
        </div>
        {dismissButton}
      </>
    );
  } else if (checking) {
    content = (
      <div className="flex items-center gap-3">
        <Loader2 className="h-5 w-5 animate-spin text-accent" />
        <p className="text-sm text-text-secondary">Checking for updates...</p>
      </div>
    );
  } else if (error) {
    content = (
      <>
        <div className="flex items-center gap-3">
          <TriangleAlert className="h-5 w-5 text-warning" />
          <div>
            <p className="font-medium text-text-primary">Update check failed</p>
            <p className="max-w-[672px] text-sm text-text-secondary">{error}</p>
          </div>
        </div>
        <div className="flex items-center gap-2">
          <Button variant="outline" size="sm" disabled={checking} onClick={() => void check()}>
            Retry
          </Button>
          {dismissButton}
        </div>
      </>
    );
  } else if (update) {
    content = (
      <>
        <div className="flex items-center gap-3">
          <Download className="h-5 w-5 text-accent" />
          <div>
            <p className="font-medium text-text-primary">Update available — version {update.version}</p>
            {update.notes && <p className="max-w-[672px] text-sm text-text-secondary">{update.notes}</p>}
          </div>
        </div>
        <div className="flex items-center gap-2">
          <Button size="sm" disabled={downloading} onClick={() => void install()}>
            {downloading ? (
              <>
                <Loader2 className="h-4 w-4 animate-spin" />
                Downloading...
              </>
            ) : (
              <>
                <Download className="h-4 w-4" />
                Update Now
              </>
            )}
          </Button>
          {downloading && (
            <Button variant="outline" size="sm" onClick={() => void cancel()}>
              Cancel
            </Button>
          )}
          {dismissButton}
        </div>
      </>
    );
  }
  if (content === null) return null;

  return (
    <div className="ml-20 border-b border-shadow-dark/20 bg-surface-raised px-6 py-4">
      <div className="mx-auto flex max-w-[1280px] items-center justify-between gap-4">{content}</div>
    </div>
  );
}
