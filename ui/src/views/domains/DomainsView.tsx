import { useEffect, useState } from "react";
import type { FormEvent, ReactNode } from "react";
import { AlertCircle, CheckCircle2, ExternalLink, Loader2 } from "lucide-react";
import { Button } from "../../components/ui/button";
import { Card, CardContent } from "../../components/ui/card";
import { Input } from "../../components/ui/input";
import { defaultCnameTarget, siteDomain } from "../../config";
import {
  claimCustomDomain,
  claimSubdomain,
  getCustomDomain,
  getSubdomain,
  type CustomDomainInfo,
} from "../../lib/commands";
import { cn } from "../../lib/utils";
import {
  EXAMPLE_HOST,
  checkCustomDomain,
  checkSubdomain,
  claimErrorText,
  domainStatusText,
  filterSubdomainInput,
} from "./rules";

function Message({ kind, children }: { kind: "error" | "success"; children: ReactNode }) {
  const Icon = kind === "error" ? AlertCircle : CheckCircle2;
  return (
    <div
      role={kind === "error" ? "alert" : "status"}
      className={cn(
        "flex items-center gap-2 rounded-sm p-3 text-sm",
        kind === "error" ? "bg-destructive/10 text-destructive" : "bg-success/10 text-success",
      )}
    >
      <Icon className="h-4 w-4 shrink-0" />
      <span>{children}</span>
    </div>
  );
}

function SectionLabel({ htmlFor, children }: { htmlFor: string; children: ReactNode }) {
  return (
    <label htmlFor={htmlFor} className="block text-xs font-medium uppercase tracking-wider text-text-muted">
      {children}
    </label>
  );
}

function VisitLink({ href }: { href: string }) {
  return (
    <Button variant="raised" asChild>
      <a href={href} target="_blank" rel="noopener noreferrer">
        <ExternalLink className="h-4 w-4" />
        Visit
      </a>
    </Button>
  );
}

export function DomainsView({ onAuthError }: { onAuthError: (error: unknown) => void }) {
  const [subdomain, setSubdomain] = useState<string | null>(null);
  const [subdomainInput, setSubdomainInput] = useState("");
  const [record, setRecord] = useState<CustomDomainInfo | null>(null);
  const [domainInput, setDomainInput] = useState("");
  const [loading, setLoading] = useState(true);
  const [claiming, setClaiming] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [subdomainError, setSubdomainError] = useState<string | null>(null);
  const [subdomainSuccess, setSubdomainSuccess] = useState<string | null>(null);
  const [domainError, setDomainError] = useState<string | null>(null);
  const [domainSuccess, setDomainSuccess] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([getSubdomain(), getCustomDomain()])
      .then(([current, domainRecord]) => {
        if (!live) return;
        setSubdomain(current);
        if (current) setSubdomainInput(current);
        setRecord(domainRecord);
        if (domainRecord?.domain) setDomainInput(domainRecord.domain);
      })
      .catch((e: unknown) => {
        console.error("Failed to fetch subdomain:", e);
        onAuthError(e);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [onAuthError]);

  const domain = record?.domain || null;
  const status = record?.status || null;
  const cnameTarget = record?.cname_target || defaultCnameTarget;
  const subdomainAddress = subdomain ? `https://${subdomain}.${siteDomain}` : null;
  const domainAddress = record?.url || (domain ? `https://${domain}` : null);

  const claim = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    setSubdomainError(null);
    setSubdomainSuccess(null);
    const checked = checkSubdomain(subdomainInput);
    if ("error" in checked) {
      setSubdomainError(checked.error);
      return;
    }
    setClaiming(true);
    try {
      const result = await claimSubdomain(checked.value);
      setSubdomain(result.subdomain);
      setSubdomainSuccess(`Successfully claimed ${result.subdomain}.${siteDomain}`);
    } catch (err) {
      console.error("Subdomain claim failed:", err);
      setSubdomainError(claimErrorText(err, "This subdomain is already taken. Please try another.", "claim-subdomain"));
      onAuthError(err);
    } finally {
      setClaiming(false);
    }
  };

  const connect = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    setDomainError(null);
    setDomainSuccess(null);
    const checked = checkCustomDomain(domainInput);
    if ("error" in checked) {
      setDomainError(checked.error);
      return;
    }
    setConnecting(true);
    try {
      const result = await claimCustomDomain(checked.value);
      setRecord(result);
      // The field shows the host name as connected, not the address as typed.
      setDomainInput(result.domain ?? checked.value);
      setDomainSuccess(result.domain ? `Successfully connected ${result.domain}` : "Custom domain submitted");
    } catch (err) {
      console.error("Custom domain claim failed:", err);
      setDomainError(claimErrorText(err, "This domain is already taken. Please try another.", "connect-domain"));
      onAuthError(err);
    } finally {
      setConnecting(false);
    }
  };

  return (
    <div className="mx-auto flex max-w-2xl flex-col gap-6 p-8">
      <h1 className="font-display text-2xl font-medium text-text-primary">Domains</h1>
      {loading ? (
        <div className="flex justify-center py-8">
          <Loader2 aria-label="Loading" className="h-8 w-8 animate-spin text-text-muted" />
        </div>
      ) : (
        <Card>
          <CardContent className="space-y-4 pt-6">
            {subdomainError && <Message kind="error">{subdomainError}</Message>}
            {subdomainSuccess && <Message kind="success">{subdomainSuccess}</Message>}
            <SectionLabel htmlFor="subdomain">Subdomain</SectionLabel>
            <form onSubmit={claim} className="flex items-center justify-end gap-3">
              <div className="flex min-w-0 flex-1 items-center">
                <Input
                  id="subdomain"
                  placeholder="mysite"
                  value={subdomainInput}
                  onChange={(e) => {
                    setSubdomainInput(filterSubdomainInput(e.target.value));
                    setSubdomainError(null);
                    setSubdomainSuccess(null);
                  }}
                  disabled={claiming}
                  className="rounded-r-none border-r-0 text-right font-mono"
                />
                <span className="flex h-10 shrink-0 items-center rounded-r-sm border-l border-border-subtle bg-surface-deep/60 px-3 font-mono text-sm text-text-tertiary">
                  .{siteDomain}
                </span>
              </div>
              {subdomainAddress && <VisitLink href={subdomainAddress} />}
              <Button
                type="submit"
                disabled={claiming || subdomainInput.trim() === "" || subdomainInput.trim() === subdomain}
              >
                {claiming && <Loader2 className="h-4 w-4 animate-spin" />}
                {subdomain ? "Change" : "Claim"}
              </Button>
            </form>

            <hr className="border-border-subtle" />

            {domainError && <Message kind="error">{domainError}</Message>}
            {domainSuccess && <Message kind="success">{domainSuccess}</Message>}
            <SectionLabel htmlFor="custom-domain">Custom domain</SectionLabel>
            <form onSubmit={connect} className="flex items-center justify-end gap-3">
              <Input
                id="custom-domain"
                placeholder={EXAMPLE_HOST}
                value={domainInput}
                onChange={(e) => {
                  setDomainInput(e.target.value.toLowerCase());
                  setDomainError(null);
                  setDomainSuccess(null);
                }}
                disabled={connecting}
                className="min-w-0 flex-1 font-mono"
              />
              {domain && domainAddress && <VisitLink href={domainAddress} />}
              <Button
                type="submit"
                disabled={connecting || domainInput.trim() === "" || domainInput.trim() === domain}
              >
                {connecting && <Loader2 className="h-4 w-4 animate-spin" />}
                {domain ? "Change" : "Connect"}
              </Button>
            </form>
            <p className="text-xs text-text-muted">
              Point your domain's CNAME to <span className="font-mono text-text-secondary">{cnameTarget}</span>.
              {status && (
                <span className="ml-2">
                  Status: <span className="font-medium text-text-secondary">{status}</span>
                </span>
              )}
            </p>
            {status && status.toLowerCase() === "pending" && (
              <p className="text-xs text-text-secondary">{domainStatusText(status)}</p>
            )}
          </CardContent>
        </Card>
      )}
    </div>
  );
}
