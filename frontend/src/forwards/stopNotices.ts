// Tells the stop notice of the tunnel that last stood apart from the notices of tunnels the user
// ended. A notice names only the service, and an ended tunnel's notice can come after the next
// start has stood, so the page counts the notices it still owes to ended tunnels.
export class StopNotices {
  private readonly standing = new Set<string>();
  private readonly owed = new Map<string, number>();

  // A start answered "success": a tunnel of the service stands until its notice comes.
  stood(id: string): void {
    this.standing.add(id);
  }

  isStanding(id: string): boolean {
    return this.standing.has(id);
  }

  // The user stopped or deleted the service: the notice of the tunnel that stood is still to come.
  ended(id: string): void {
    if (this.standing.delete(id)) this.owed.set(id, (this.owed.get(id) ?? 0) + 1);
  }

  // True when the notice ends the tunnel that stood; false for an ended tunnel's or a stray one.
  arrived(id: string): boolean {
    const owed = this.owed.get(id) ?? 0;
    if (owed > 0) {
      if (owed === 1) this.owed.delete(id);
      else this.owed.set(id, owed - 1);
      return false;
    }
    return this.standing.delete(id);
  }
}
